"""Drawing: the painter over the native renderer, its shapes and traces, and the error view."""
