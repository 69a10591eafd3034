#!/usr/bin/env python3
"""Generates the tag atom table: markup/atom_table.cpp, and the constants
between the generated-block markers in markup/atom.h.

An atom is the 1-based index of a name in the sorted list below. Lookup is a
two-level perfect hash ("hash and displace"): a 64-bit hash of the name, read
eight bytes at a time, picks a bucket from bits 32 and up; the bucket's
displacement d then picks the slot (f1 + d * f2) mod the table size, where f1
is the low 32 bits and f2 bits 16 to 47 made odd. The slot holds the one atom
that can match.

Usage: scripts/gen/atoms.py   (writes into the source tree)
"""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

HTML_ELEMENTS = """
a abbr acronym address applet area article aside audio b base basefont bdi bdo
bgsound big blink blockquote body br button canvas caption center cite code col
colgroup command content data datalist dd del details dfn dialog dir div dl dt em
embed fieldset figcaption figure font footer form frame frameset h1 h2 h3 h4 h5
h6 head header hgroup hr html i iframe image img input ins isindex kbd keygen
label legend li link listing main map mark marquee menu menuitem meta meter
multicol nav nextid nobr noembed noframes noscript object ol optgroup option
output p param picture plaintext pre progress q rb rp rt rtc ruby s samp script
search section select shadow slot small source spacer span strike strong style
sub summary sup table tbody td template textarea tfoot th thead time title tr
track tt u ul var video wbr xmp
"""

SVG_ELEMENTS = """
a altGlyph altGlyphDef altGlyphItem animate animateColor animateMotion
animateTransform circle clipPath color-profile cursor defs desc discard ellipse
feBlend feColorMatrix feComponentTransfer feComposite feConvolveMatrix
feDiffuseLighting feDisplacementMap feDistantLight feDropShadow feFlood feFuncA
feFuncB feFuncG feFuncR feGaussianBlur feImage feMerge feMergeNode feMorphology
feOffset fePointLight feSpecularLighting feSpotLight feTile feTurbulence filter
font font-face font-face-format font-face-name font-face-src font-face-uri
foreignObject g glyph glyphRef hatch hatchpath hkern image line linearGradient
marker mask mesh meshgradient meshpatch meshrow metadata missing-glyph mpath
path pattern polygon polyline radialGradient rect script set solidcolor stop
style svg switch symbol text textPath title tref tspan unknown use view vkern
"""

MATHML_ELEMENTS = """
math maction maligngroup malignmark menclose merror mfenced mfrac mglyph mi
mlabeledtr mlongdiv mmultiscripts mn mo mover mpadded mphantom mprescripts mroot
mrow ms mscarries mscarry msgroup msline mspace msqrt msrow mstack mstyle msub
msubsup msup mtable mtd mtext mtr munder munderover none semantics annotation
annotation-xml
"""

HTML_ATTRIBUTES = """
abbr accept accept-charset accesskey action align alink allow allowfullscreen
alt archive as async autocapitalize autocomplete autofocus autoplay axis
background behavior bgcolor blocking border cellpadding cellspacing char charoff
charset checked cite class classid clear code codebase codetype color cols
colspan compact content contenteditable controls coords crossorigin data
datetime declare decoding default defer dir dirname disabled download draggable
enctype enterkeyhint event face fetchpriority for form formaction formenctype
formmethod formnovalidate formtarget frame frameborder headers height hidden
high href hreflang hspace http-equiv id imagesizes imagesrcset inert inputmode
integrity is ismap itemid itemprop itemref itemscope itemtype kind label lang
language list loading longdesc loop low manifest marginheight marginwidth max
maxlength media method min minlength multiple muted name nomodule nohref
nonce noresize noshade novalidate nowrap object open optimum pattern ping
placeholder playsinline popover popovertarget popovertargetaction poster
preload profile prompt radiogroup readonly referrerpolicy rel required rev
reversed role rows rowspan rules sandbox scheme scope scoped scrolling seamless
selected shape size sizes slot span spellcheck src srcdoc srclang srcset standby
start step style summary tabindex target text title translate type typemustmatch
usemap valign value valuetype version vlink vspace width wrap
onabort onafterprint onauxclick onbeforeprint onbeforeunload onblur oncancel
oncanplay oncanplaythrough onchange onclick onclose oncontextmenu oncopy
oncuechange oncut ondblclick ondrag ondragend ondragenter ondragleave ondragover
ondragstart ondrop ondurationchange onemptied onended onerror onfocus
onhashchange oninput oninvalid onkeydown onkeypress onkeyup onload onloadeddata
onloadedmetadata onloadstart onmessage onmousedown onmouseenter onmouseleave
onmousemove onmouseout onmouseover onmouseup onmousewheel onoffline ononline
onpagehide onpageshow onpaste onpause onplay onplaying onpopstate onprogress
onratechange onreset onresize onscroll onseeked onseeking onselect onshow
onstalled onstorage onsubmit onsuspend ontimeupdate ontoggle onunload
onvolumechange onwaiting onwheel
aria-describedby aria-hidden aria-label aria-labelledby
epub:type epub:prefix prefix xmlns:epub xmlns:m xmlns:mathml xmlns:svg xml:base
"""

# The names that the adjustment of SVG attributes restores to mixed case.
SVG_ATTRIBUTES = """
attributeName attributeType baseFrequency baseProfile calcMode clipPathUnits
diffuseConstant edgeMode filterUnits glyphRef gradientTransform gradientUnits
kernelMatrix kernelUnitLength keyPoints keySplines keyTimes lengthAdjust
limitingConeAngle markerHeight markerUnits markerWidth maskContentUnits
maskUnits numOctaves pathLength patternContentUnits patternTransform
patternUnits pointsAtX pointsAtY pointsAtZ preserveAlpha preserveAspectRatio
primitiveUnits refX refY repeatCount repeatDur requiredExtensions
requiredFeatures specularConstant specularExponent spreadMethod startOffset
stdDeviation stitchTiles surfaceScale systemLanguage tableValues targetX
targetY textLength viewBox viewTarget xChannelSelector yChannelSelector
zoomAndPan
accent-height accumulate additive alignment-baseline alphabetic amplitude
arabic-form ascent azimuth baseline-shift bbox begin bias by clip clip-rule color-interpolation color-interpolation-filters color-rendering cx cy
d descent direction display divisor dominant-baseline dur dx dy elevation end
exponent fill fill-opacity fill-rule font-family font-size font-size-adjust
font-stretch font-style font-variant font-weight fr from fx fy g1 g2 glyph-name
glyph-orientation-horizontal glyph-orientation-vertical hanging horiz-adv-x
horiz-origin-x ideographic image-rendering in in2 intercept k k1 k2 k3 k4
kerning letter-spacing lighting-color local marker-end marker-mid marker-start
mathematical mode offset opacity operator order orient orientation origin
overflow overline-position overline-thickness paint-order panose-1 path points
pointer-events r radius restart result rotate rx ry scale seed shape-rendering
slope spacing stemh stemv stop-color stop-opacity strikethrough-position
strikethrough-thickness string stroke stroke-dasharray stroke-dashoffset
stroke-linecap stroke-linejoin stroke-miterlimit stroke-opacity stroke-width
surface text-anchor text-decoration text-rendering to transform u1 u2
underline-position underline-thickness unicode unicode-bidi unicode-range
units-per-em v-alphabetic v-hanging v-ideographic v-mathematical values
vector-effect vert-adv-y vert-origin-x vert-origin-y visibility widths
word-spacing writing-mode x x-height x1 x2 y y1 y2 z
"""

MATHML_ATTRIBUTES = """
definitionURL accent accentunder actiontype close columnalign columnlines
columnspacing columnspan denomalign depth displaystyle encoding fence
linethickness lspace mathbackground mathcolor mathsize mathvariant maxsize
minsize movablelimits notation numalign rowalign rowlines rowspacing rspace
scriptlevel selection separator separators stretchy subscriptshift
superscriptshift symmetric voffset
"""

# Foreign attributes, whole and as the local names they are split into.
FOREIGN_ATTRIBUTES = """
xlink:actuate xlink:arcrole xlink:href xlink:role xlink:show xlink:title
xlink:type xml:lang xml:space xmlns xmlns:xlink actuate arcrole show space
xlink
"""


def names():
    all_names = set()
    for block in (HTML_ELEMENTS, SVG_ELEMENTS, MATHML_ELEMENTS, HTML_ATTRIBUTES,
                  SVG_ATTRIBUTES, MATHML_ATTRIBUTES, FOREIGN_ATTRIBUTES):
        for n in block.split():
            all_names.add(n)
            # The tokenizer lower-cases names before the adjustments restore
            # the mixed case, so both forms need atoms.
            all_names.add(n.lower())
    return sorted(all_names, key=lambda s: s.encode())


def ident(name):
    pieces = re.split(r"[-:]", name)
    return "".join(p[:1].upper() + p[1:] for p in pieces)


def identifiers(ns):
    by_key = {}
    for n in ns:
        by_key.setdefault(ident(n).lower(), []).append(n)
    out = {}
    for group in by_key.values():
        if len(group) == 1:
            out[group[0]] = ident(group[0])
            continue
        mixed = [n for n in group if n != n.lower()]
        lower = [n for n in group if n == n.lower()]
        # Two names that differ only in case: "clipPath" keeps ClipPath and
        # "clippath" becomes ClipPathLower. (The attribute "clip-path" would
        # also be ClipPath, so the table leaves it out.)
        assert len(mixed) == 1 and len(lower) == 1, group
        out[mixed[0]] = ident(mixed[0])
        out[lower[0]] = ident(mixed[0]) + "Lower"
    assert len(set(out.values())) == len(out)
    return out


MASK64 = (1 << 64) - 1


def hash64(s: bytes) -> int:
    h = (len(s) * 0x9E3779B97F4A7C15) & MASK64
    for i in range(0, len(s), 8):
        w = int.from_bytes(s[i:i + 8], "little")
        h = ((h ^ w) * 0xBF58476D1CE4E5B9) & MASK64
        h ^= h >> 29
    h ^= h >> 32
    return h


def slot(h, d, slots):
    f1 = h & 0xFFFFFFFF
    f2 = ((h >> 16) & 0xFFFFFFFF) | 1
    return (f1 + d * f2) & (slots - 1)


def build_table(ns):
    n = len(ns)
    slots = 1
    while slots < 2 * n:
        slots <<= 1
    buckets = slots // 4
    hashes = [hash64(x.encode()) for x in ns]
    groups = [[] for _ in range(buckets)]
    for atom, h in enumerate(hashes, start=1):
        groups[(h >> 32) & (buckets - 1)].append(atom)
    table = [0] * slots
    disp = [0] * buckets
    order = sorted(range(buckets), key=lambda b: -len(groups[b]))
    for b in order:
        members = groups[b]
        if not members:
            continue
        for d in range(1 << 16):
            pos = [slot(hashes[a - 1], d, slots) for a in members]
            if len(set(pos)) == len(pos) and all(table[p] == 0 for p in pos):
                for a, p in zip(members, pos):
                    table[p] = a
                disp[b] = d
                break
        else:
            raise SystemExit("no displacement for bucket %d" % b)
    return slots, buckets, table, disp


def wrap(items, indent="    ", width=100):
    lines, cur = [], indent
    for it in items:
        piece = it + ","
        if len(cur) + len(piece) + 1 > width and cur.strip():
            lines.append(cur.rstrip())
            cur = indent
        cur += piece + " "
    if cur.strip():
        lines.append(cur.rstrip())
    return lines


def main():
    ns = names()
    ids = identifiers(ns)
    slots, buckets, table, disp = build_table(ns)
    blob = "".join(ns)
    offsets = []
    off = 0
    for x in ns:
        offsets.append(off)
        off += len(x)
    max_len = max(len(x) for x in ns)
    assert off < 1 << 16 and max_len < 256 and len(ns) < 1 << 16

    cpp = []
    cpp.append("// Generated by scripts/gen/atoms.py. Do not edit.")
    cpp.append('#include "markup/atom_table.h"')
    cpp.append("")
    cpp.append("namespace markup::atomtable {")
    cpp.append("")
    cpp.append("const char kNames[] =")
    chunk = ""
    for x in ns:
        chunk += x
        if len(chunk) > 70:
            cpp.append('    "%s"' % chunk)
            chunk = ""
    if chunk:
        cpp.append('    "%s"' % chunk)
    cpp[-1] += ";"
    cpp.append("")
    cpp.append("// Offset and length of each atom's name; index 0 is the zero atom.")
    cpp.append("const NameRef kNameRefs[kAtomCount + 1] = {")
    cpp.extend(wrap(["{0, 0}"] + ["{%d, %d}" % (o, len(x)) for o, x in zip(offsets, ns)]))
    cpp.append("};")
    cpp.append("")
    cpp.append("const std::uint16_t kSlots[kSlotCount] = {")
    cpp.extend(wrap([str(v) for v in table]))
    cpp.append("};")
    cpp.append("")
    cpp.append("const std::uint16_t kDisplacements[kBucketCount] = {")
    cpp.extend(wrap([str(v) for v in disp]))
    cpp.append("};")
    cpp.append("")
    cpp.append("}  // namespace markup::atomtable")
    cpp.append("")
    with open(os.path.join(ROOT, "markup", "atom_table.cpp"), "w") as f:
        f.write("\n".join(cpp))

    hdr = f"""// Generated by scripts/gen/atoms.py. Do not edit.
// The perfect-hash table behind lookupAtom and atomName.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace markup::atomtable {{

inline constexpr std::size_t kAtomCount = {len(ns)};
inline constexpr std::size_t kSlotCount = {slots};
inline constexpr std::size_t kBucketCount = {buckets};
inline constexpr std::size_t kMaxNameLen = {max_len};

struct NameRef {{
  std::uint16_t Offset;
  std::uint8_t Len;
}};

extern const char kNames[];
extern const NameRef kNameRefs[kAtomCount + 1];
extern const std::uint16_t kSlots[kSlotCount];
extern const std::uint16_t kDisplacements[kBucketCount];

// Bytes s[0, m), 1 <= m <= 8, as a little-endian number: at most two loads
// (overlapping ones put the same bytes in the same places) where the machine
// is little-endian.
inline std::uint64_t chunk(const char* s, std::size_t m) {{
  auto byte = [&](std::size_t i) {{ return std::uint64_t(static_cast<unsigned char>(s[i])); }};
  if constexpr (std::endian::native != std::endian::little) {{
    std::uint64_t w = 0;
    for (std::size_t j = 0; j < m; ++j) w |= byte(j) << (8 * j);
    return w;
  }} else if (m == 8) {{
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
  }} else if (m >= 4) {{
    std::uint32_t lo, hi;
    std::memcpy(&lo, s, 4);
    std::memcpy(&hi, s + m - 4, 4);
    return lo | std::uint64_t(hi) << (8 * (m - 4));
  }} else {{
    return byte(0) | byte(m / 2) << (8 * (m / 2)) | byte(m - 1) << (8 * (m - 1));
  }}
}}

// The name taken eight bytes at a time (little-endian, the last chunk
// zero-padded), each chunk multiplied in and mixed; the generator computes the
// same.
inline std::uint64_t hash(const char* s, std::size_t n) {{
  std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; i += 8) {{
    h = (h ^ chunk(s + i, n - i < 8 ? n - i : 8)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }}
  h ^= h >> 32;
  return h;
}}

// The slot of a hash for a bucket's displacement.
inline std::size_t slot(std::uint64_t h, std::uint32_t d) {{
  std::uint32_t f1 = static_cast<std::uint32_t>(h);
  std::uint32_t f2 = static_cast<std::uint32_t>(h >> 16) | 1u;
  return (f1 + d * f2) & (kSlotCount - 1);
}}

}}  // namespace markup::atomtable
"""
    with open(os.path.join(ROOT, "markup", "atom_table.h"), "w") as f:
        f.write(hdr)

    # The constants go into atom.h between the markers.
    path = os.path.join(ROOT, "markup", "atom.h")
    with open(path) as f:
        text = f.read()
    begin = "// BEGIN generated atoms (scripts/gen/atoms.py)\n"
    end = "// END generated atoms\n"
    consts = [begin, "namespace atom {\n"]
    for i, x in enumerate(ns, start=1):
        consts.append('inline constexpr Atom %s = %d;  // "%s"\n' % (ids[x], i, x))
    consts.append("}  // namespace atom\n")
    consts.append(end)
    block = "".join(consts)
    if begin in text:
        a = text.index(begin)
        b = text.index(end) + len(end)
        text = text[:a] + block + text[b:]
    else:
        marker = "}  // namespace markup"
        a = text.rindex(marker)
        text = text[:a] + block + "\n" + text[a:]
    with open(path, "w") as f:
        f.write(text)
    print("%d atoms, %d slots, %d buckets" % (len(ns), slots, buckets))


if __name__ == "__main__":
    main()
