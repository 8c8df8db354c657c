"""Frames out: video through PyAV, images and folders, each to a temporary name committed when complete."""
