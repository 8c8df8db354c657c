"""put_text called as the markers call it: the label on a box filled with its background colour."""

from __future__ import annotations

from lumra_sdk.visualize import utils


def put_label(draw, pos, text, text_color, bg_color, font):
    return utils.put_text(
        font=font,
        draw=draw,
        pos=pos,
        text=text,
        text_color=text_color,
        show_bg=True,
        bg_thickness=-1,
        bg_color=bg_color,
    )
