#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES: the components inside the static programs of
a release and in its web/ folder, with their licence texts as Debian ships
them (/usr/share/doc/PACKAGE/copyright, /usr/share/common-licenses).

Usage: scripts/gen/notices.py   (writes into the source tree; needs the
packages of scripts/install-deps --dist)

scripts/dist refuses a release whose programs link a library of the system
that its list (noticed) does not name, so a new library cannot slip in
without its notice here.
"""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DOC = "/usr/share/doc"
LICENSES = "/usr/share/common-licenses"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\n") + "\n"


def debian_paragraph(path, license_name):
    """The stand-alone "License: NAME" paragraph of a machine-readable
    Debian copyright file, as plain text."""
    text = read(path)
    m = re.search(r"^License: " + re.escape(license_name) + r"\n((?: .*\n)+)", text, re.M)
    if not m:
        raise SystemExit(f"{path}: no License: {license_name} paragraph")
    lines = [l[1:] for l in m.group(1).splitlines()]
    return "\n".join("" if l == "." else l for l in lines) + "\n"


def debian_files(path, pattern):
    """The Copyright lines of the "Files: PATTERN" paragraph."""
    text = read(path)
    m = re.search(r"^Files: " + re.escape(pattern) + r"\n((?:(?!License:).*\n)+)", text, re.M)
    if not m:
        raise SystemExit(f"{path}: no Files: {pattern} paragraph")
    lines = (l.strip().removeprefix("Copyright:").strip() for l in m.group(1).splitlines())
    return "".join(l + "\n" for l in lines if l)


def between(path, first, last):
    """The lines of a file from the one starting with `first` to the one
    starting with `last`, both kept."""
    lines = read(path).splitlines()
    a = next(i for i, l in enumerate(lines) if l.startswith(first))
    b = next(i for i, l in enumerate(lines) if i > a and l.startswith(last))
    return "\n".join(lines[a : b + 1]) + "\n"


RULE = "=" * 78 + "\n"


def section(title, body):
    return "\n" + RULE + title + "\n" + RULE + "\n" + body


def main():
    out = []
    out.append(
        """Third-party components of dropquay and lumquist

The release programs dropquay and lumquist are linked statically: each one
holds parts of the libraries below, as Debian 12 builds them (the packages
named in brackets, for x86-64 and, with the -armhf-cross packages of the same
sources, for 32-bit ARM). The folder web/ holds jQuery. Everything else is
this project's own work under the MIT licence (LICENSE).

  Component                         Version   Licence                    Where
  Boost: Asio, Beast and the parts  1.81.0    BSL-1.0                    dropquay
    of Boost they use (headers)
    [libboost1.81-dev]
  libdeflate [libdeflate-dev]       1.14      MIT                        both programs
  zlib [zlib1g-dev]                 1.2.13    Zlib                       both programs
  Expat [libexpat1-dev]             2.5.0     MIT                        both programs
  GNU C Library [libc6-dev]         2.36      LGPL-2.1 or later, with    both programs
                                              the other notices of its
                                              copyright file below
  GCC runtime libraries: libstdc++, 12.2.0    GPL-3 or later with the    both programs
    libgcc, libgcc_eh, crtbegin/end           GCC Runtime Library
    [libstdc++-12-dev, libgcc-12-dev]         Exception 3.1
  jQuery [libjs-jquery]             3.6.1     MIT                        web/jquery.min.js

Relinking against a changed GNU C Library (LGPL-2.1, section 6): the complete
source of dropquay and lumquist is this project's source tree, under the MIT
licence, and whoever gave you these programs offers it to you with them. The
programs are remade from it, with the libraries installed on a Debian 12
machine (a changed C library included), by one command in the source tree:

    make dist

which installs its build tools (scripts/install-deps --dist), builds both
programs for both machines, and writes the archives into dist/. The version
the programs print (for a build that is not a tagged release, "+g" and the
commit) names the commit of the source they were made from. A single build:

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDQ_STATIC=ON
    cmake --build build --target dropquay lumquist
"""
    )

    boost = f"{DOC}/libboost1.81-dev/copyright"
    out.append(
        section(
            "Boost 1.81.0 (Asio, Beast and the Boost headers they include)",
            "Copyright (c) Christopher M. Kohlhoff (Asio), Vinnie Falco (Beast) and the\n"
            "other authors of the Boost libraries; every part that the programs use is\n"
            "under the Boost Software License:\n\n" + debian_paragraph(boost, "BSL-1.0"),
        )
    )
    deflate = f"{DOC}/libdeflate-dev/copyright"
    out.append(
        section(
            "libdeflate 1.14",
            "Copyright " + debian_files(deflate, "*") + "\n" + debian_paragraph(deflate, "Expat"),
        )
    )
    zlib = f"{DOC}/zlib1g-dev/copyright"
    out.append(
        section("zlib 1.2.13", "Copyright " + debian_files(zlib, "*") + "\n" + debian_paragraph(zlib, "Zlib"))
    )
    expat = f"{DOC}/libexpat1-dev/copyright"
    out.append(section("Expat 2.5.0", debian_files(expat, "*") + "\n" + debian_paragraph(expat, "MIT")))
    out.append(
        section(
            "GNU C Library 2.36 (Debian's copyright file)",
            read(f"{DOC}/libc6-dev/copyright"),
        )
    )
    out.append(section("GNU Lesser General Public License, version 2.1", read(f"{LICENSES}/LGPL-2.1")))
    gcc = f"{DOC}/gcc-12-base/copyright"
    out.append(
        section(
            "GCC 12.2.0 runtime libraries: libstdc++, libgcc",
            "Copyright (C) Free Software Foundation, Inc.\n\n"
            + between(gcc, "The following runtime libraries are licensed", " - libstdc++-v3")
            + "\nThe C++ name demangler inside libstdc++ (cp-demangle.c) is under the GNU\n"
            "General Public License with unlimited permission to link its compiled form\n"
            "into other programs and to distribute those without any restriction coming\n"
            "from the use of that file.\n\n"
            + between(gcc, "GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC."),
        )
    )
    out.append(section("GNU General Public License, version 3", read(f"{LICENSES}/GPL-3")))
    jq = f"{DOC}/libjs-jquery/copyright"
    out.append(
        section(
            "jQuery 3.6.1 (web/jquery.min.js)",
            "Copyright " + debian_files(jq, "*") + "\n" + debian_paragraph(jq, "Expat"),
        )
    )
    with open(os.path.join(ROOT, "THIRD-PARTY-NOTICES"), "w", encoding="utf-8") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
