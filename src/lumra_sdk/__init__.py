"""lumra_sdk: video-analytics helpers; see lumra_sdk.visualize for drawing."""
