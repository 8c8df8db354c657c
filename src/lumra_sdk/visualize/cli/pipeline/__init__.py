"""The stages that overlap reading, drawing and writing on a bounded queue, in threads or processes."""
