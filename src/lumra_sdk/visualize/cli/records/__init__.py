"""Result files in: one reader per format (MOTChallenge, MOTS, COCO, YOLO), on safe text readers."""
