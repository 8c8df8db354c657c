"""The edge: the command line parsed once, into typed option objects for the layers below."""
