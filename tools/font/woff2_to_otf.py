"""Decompresses a WOFF2 font into a plain OpenType file (needs python3-fonttools and python3-brotli)."""
import sys

from fontTools.ttLib import TTFont


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: woff2_to_otf.py INPUT.woff2 OUTPUT.otf", file=sys.stderr)
        return 2
    font = TTFont(sys.argv[1])
    font.flavor = None
    font.save(sys.argv[2], reorderTables=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
