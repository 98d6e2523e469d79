"""lumo on Dask arrays: exact k nearest neighbours and DBSCAN of points spread over a cluster,
and the prediction and soft clustering of a fitted lumo.HDBSCAN over chunks of new points."""

from typing import Any, overload

from . import HDBSCAN

__all__ = ["approximate_predict", "dbscan", "knn", "membership_vector"]

def approximate_predict(model: HDBSCAN, X: Any) -> tuple[Any, Any]: ...
@overload
def membership_vector(model: HDBSCAN, X: Any, top: None = None) -> Any: ...
@overload
def membership_vector(model: HDBSCAN, X: Any, top: int) -> tuple[Any, Any]: ...
def knn(points: Any, k: int = 1, queries: Any = None, cells: int | None = None, sample_size: int | None = None,
        workers: int = 1) -> tuple[Any, Any]: ...
def dbscan(points: Any, eps: float, min_samples: int = 5, cells: int | None = None, sample_size: int | None = None,
           workers: int = 1) -> tuple[Any, Any]: ...
