"""Drawing of detections and tracks onto video frames.

The native renderer lives in :mod:`lumra_sdk.visualize.viz_object`; it is not
imported here so that importing the package stays cheap and cannot fail on it.
"""
