# SPDX-License-Identifier: MIT
"""What lumo's estimators share: scikit-learn's conventions without scikit-learn.

Parameters are attributes set by ``__init__`` as given, ``get_params``/``set_params`` read and
write them (so that ``sklearn.base.clone``, Pipeline and GridSearchCV work), ``repr`` shows the
ones that differ from the defaults, and fitted attributes end in "_".
"""

import lumo


class Estimator:
    """Base of lumo's estimators: subclasses name their parameters and defaults."""

    _parameters = ()
    _defaults = ()
    _estimator_type = "clusterer"

    def get_params(self, deep=True):
        """The parameters by name, the very objects that were set (a parameter added since a model
        was pickled reads as its default)."""
        return {name: getattr(self, name, default) for name, default in zip(self._parameters, self._defaults)}

    def set_params(self, **params):
        """Sets parameters by name; ValueError for a name it does not have. Returns self."""
        for name, value in params.items():
            if name not in self._parameters:
                raise ValueError(f"invalid parameter {name!r} for {type(self).__name__}; "
                                 f"valid ones are {', '.join(self._parameters)}")
            setattr(self, name, value)
        return self

    def fit_predict(self, X, y=None, **fit_params):
        """fit(X), then its ``labels_``."""
        return self.fit(X, **fit_params).labels_

    def _fitted(self, what):
        if not hasattr(self, "labels_"):
            raise _not_fitted(f"{what} needs a fitted {type(self).__name__}: call fit first")

    def _queries(self, X):
        """New points X, read as the fit read its points, of the fit's dimension."""
        points = lumo._points(X)
        if points.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {points.shape[1]} features, but {type(self).__name__} is expecting "
                             f"{self.n_features_in_} features as input")
        return points

    def __sklearn_tags__(self):
        # Asked for by scikit-learn's model selection, so scikit-learn is there.
        from sklearn.utils import Tags, TargetTags

        return Tags(estimator_type=self._estimator_type, target_tags=TargetTags(required=False))

    def __repr__(self):
        changed = [f"{name}={value!r}" for (name, value), default in zip(self.get_params().items(), self._defaults)
                   if not _same_value(value, default)]
        return f"{type(self).__name__}({', '.join(changed)})"


class NotFittedError(ValueError, AttributeError):
    """A method that needs a fit was called before it (scikit-learn's NotFittedError, where
    scikit-learn is installed)."""


def _not_fitted(message):
    try:
        from sklearn.exceptions import NotFittedError as scikit_learns
    except ImportError:
        return NotFittedError(message)
    return scikit_learns(message)


def _same_value(value, default):
    try:
        return type(value) is type(default) and bool(value == default)
    except Exception:
        return False
