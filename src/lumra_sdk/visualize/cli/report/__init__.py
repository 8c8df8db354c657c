"""What the errors command writes besides frames: the HTML report, the tracker comparison, the chart."""
