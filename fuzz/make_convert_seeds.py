#!/usr/bin/env python3
"""Writes the seeds of convert_fuzz: tiny hand-made EPUBs, each followed by
the one byte that picks the converter's options (bit 0 smart punctuation,
1 extra CSS, 2 and 3 the forced title-page decision, 4 find and replace,
6 three workers instead of one).
Bit 5 marks a seed that is an entry list, not an archive: "NAME\nDATA"
records split by 0x1E, marks before a name for a stored entry ("!"), a
comment ("~"), a Unix file ("^"), the MS-DOS folder bit ("%") and a time ("@").

Run from anywhere: python3 fuzz/make_convert_seeds.py
"""
import io
import os
import struct
import zipfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "convert_fuzz")
WHEN = (2024, 5, 17, 9, 30, 0)

CONTAINER = b"""<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>"""


def package(items, cover="cover"):
    manifest = "".join(
        '<item id="%s" href="%s" media-type="%s"%s/>' % (i, h, t, ' properties="cover-image"' if i == cover else "")
        for i, h, t in items
    )
    spine = "".join('<itemref idref="%s"/>' % i for i, _, t in items if t == "application/xhtml+xml")
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">'
        '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">seed</dc:identifier>'
        '<dc:title>Seed</dc:title><meta name="cover" content="%s"/>'
        '<meta name="calibre:timestamp" content="2024-01-01"/></metadata>'
        "<manifest>%s</manifest><spine>%s</spine></package>" % (cover, manifest, spine)
    ).encode()


def chapter(body, head=""):
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html>\n'
        '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title>%s</head><body>%s</body></html>'
        % (head, body)
    ).encode()


CH1 = chapter(
    '<h1>One</h1><p>"It was a dark night," she said -- and the rain fell... Then it stopped.</p>'
    '<p>A <b>bold</b> word. <img src="../Images/cover.png" alt=""/> And more? Yes!</p>',
    '<link rel="stylesheet" href="../Styles/style.css"/>',
)
CH2 = chapter("<div><p>Second 'chapter'.</p><svg xmlns=\"http://www.w3.org/2000/svg\"><text>x</text></svg></div>")
CSS = b"p { margin: 0 }\nh1 { font-size: 2em }\n"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(48))

ITEMS = [
    ("ch1", "Text/ch1.xhtml", "application/xhtml+xml"),
    ("ch2", "Text/ch2.xhtml", "application/xhtml+xml"),
    ("css", "Styles/style.css", "text/css"),
    ("cover", "Images/cover.png", "image/png"),
]

BOOK = [
    ("mimetype", b"application/epub+zip"),
    ("META-INF/container.xml", CONTAINER),
    ("OEBPS/content.opf", package(ITEMS)),
    ("OEBPS/Text/ch1.xhtml", CH1),
    ("OEBPS/Text/ch2.xhtml", CH2),
    ("OEBPS/Styles/style.css", CSS),
    ("OEBPS/Images/cover.png", PNG),
]


class Unseekable(io.RawIOBase):
    """A sink that cannot seek, so zipfile writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def ntfs_time(ticks):
    """An NTFS time block: modification, access and creation time alike."""
    return struct.pack("<HHIHH3Q", 0x000A, 32, 0, 1, 24, ticks, ticks, ticks)


def archive(entries, method=zipfile.ZIP_DEFLATED, unseekable=False, extra=b""):
    sink = Unseekable() if unseekable else io.BytesIO()
    with zipfile.ZipFile(sink, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, WHEN)
            info.extra = extra
            info.compress_type = zipfile.ZIP_STORED if name == "mimetype" else method
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, data)
    return bytes(sink.data) if unseekable else sink.getvalue()


def seeds():
    yield "deflated", archive(BOOK), 0
    yield "stored", archive(BOOK, zipfile.ZIP_STORED), 1
    yield "data-descriptor", archive(BOOK, unseekable=True), 2 | 16
    # Junk, a folder entry, a late mimetype and a chapter named in another case.
    odd = [
        ("META-INF/container.xml", CONTAINER),
        ("OEBPS/", b""),
        ("OEBPS/content.opf", package(ITEMS[:1] + [("ch2", "Text/CH2.xhtml", "application/xhtml+xml")])),
        ("OEBPS/Text/ch1.xhtml", CH1),
        ("OEBPS/text/ch2.xhtml", CH2),
        ("__MACOSX/._ch1.xhtml", b"\0\5\26\7junk"),
        ("OEBPS/Thumbs.db", b"junk"),
        ("mimetype", b"application/epub+zip"),
    ]
    yield "odd-entries", archive(odd), 4 | 8
    # Package at the root, a legacy-encoded chapter, a forced "no" title page.
    legacy = (
        b'<html><head><meta charset="windows-1252"><title>L</title></head>'
        b"<body><p>Caf\xe9 \x93quoted\x94 text. Two sentences.</p></body></html>"
    )
    root = [
        ("mimetype", b"application/epub+zip"),
        ("META-INF/container.xml", CONTAINER.replace(b"OEBPS/content.opf", b"content.opf")),
        ("content.opf", package([("l", "legacy.html", "text/html")], cover="none")),
        ("legacy.html", legacy),
    ]
    yield "root-package", archive(root), 4 | 1
    # Times at both ends of what an NTFS block can name.
    yield "ntfs-far-time", archive(root, extra=ntfs_time(2**63 - 1)), 0
    yield "ntfs-early-time", archive(root, extra=ntfs_time(2**63)), 0


def entry_list(entries):
    return b"\x1e".join((b"!" if n == "mimetype" else b"") + n.encode() + b"\n" + d for n, d in entries)


def listed():
    yield "list-book", entry_list(BOOK), 32
    yield "list-titlepage", entry_list(BOOK), 32 | 4 | 8 | 1
    yield "list-three-workers", entry_list(BOOK), 64 | 32 | 4 | 8
    marked = [("~^@" + n if n.endswith(".xhtml") else "%" + n if n.endswith(".png") else n, d) for n, d in BOOK]
    yield "list-marked", entry_list(marked), 32 | 2
    # A package whose manifest names itself and a missing chapter.
    self_named = [
        ("META-INF/container.xml", CONTAINER),
        ("OEBPS/content.opf", package(ITEMS[:1] + [("opf", "content.opf", "application/xhtml+xml"),
                                                   ("gone", "Text/gone.xhtml", "application/xhtml+xml")])),
        ("OEBPS/Text/ch1.xhtml", CH1),
    ]
    yield "list-self-named", entry_list(self_named), 32 | 2


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data, flags in list(seeds()) + list(listed()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data + bytes([flags]))


if __name__ == "__main__":
    main()
