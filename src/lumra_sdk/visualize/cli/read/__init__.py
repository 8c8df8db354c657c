"""Frames in: a video through PyAV, an image folder, one image, a blank canvas."""
