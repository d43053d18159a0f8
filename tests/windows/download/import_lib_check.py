#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""An import library in the format Microsoft's linker reads, for the exports
of a .def file: an archive that begins with the first linker member (the
symbol index; lib.exe adds a second one, which the linker uses when it is
there and does without), the import descriptor objects, and for every export
one short import member (machine i386, code, the symbol _NAME and
__imp__NAME, importing NAME from the DLL, the .def's ordinal as its hint),
and no other member.

    import_lib_check.py LIB DEF DLL_NAME
"""
import re
import struct
import sys

IMAGE_FILE_MACHINE_I386 = 0x14C
IMPORT_CODE = 0
# Name types that import the symbol's name without its leading underscore.
IMPORT_NAME_NOPREFIX, IMPORT_NAME_UNDECORATE = 2, 3

failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, file=sys.stderr)


def members(data):
    """(name, bytes) of each archive member, names from the long-name table."""
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit("not an archive")
    at, long_names, out = 8, b"", []
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            raise SystemExit(f"damaged member header at {at}")
        name = header[:16].decode().rstrip()
        size = int(header[48:58].decode())
        body = data[at + 60:at + 60 + size]
        if name == "//":
            long_names = body
        elif re.fullmatch(r"/\d+", name):
            offset = int(name[1:])
            name = long_names[offset:long_names.index(b"\n", offset)].decode().rstrip("/")
        out.append((name, body))
        at += 60 + size + (size & 1)
    return out


def index_symbols(first_member):
    """The symbol names of the first linker member: a big-endian count, the
    members' offsets, then the names."""
    count, = struct.unpack_from(">I", first_member, 0)
    return first_member[4 + 4 * count:].split(b"\0")[:count]


def main():
    lib, def_file, dll = sys.argv[1:4]
    exports = {}
    for line in open(def_file):
        m = re.match(r"^\s+([A-Za-z_]\w*)\s+@(\d+)", line)
        if m:
            exports[m.group(1)] = int(m.group(2))
    if not exports:
        raise SystemExit(f"no exports in {def_file}")

    parts = members(open(lib, "rb").read())
    if not parts or parts[0][0] != "/":
        fail("the archive does not begin with the first linker member (its symbol index)")
        return
    index = set(index_symbols(parts[0][1]))
    wanted = {f"__IMPORT_DESCRIPTOR_{dll.rsplit('.', 1)[0]}", "__NULL_IMPORT_DESCRIPTOR",
              f"\x7f{dll.rsplit('.', 1)[0]}_NULL_THUNK_DATA"}
    for name in exports:
        wanted |= {"_" + name, "__imp__" + name}
    for symbol in sorted(wanted - {s.decode() for s in index}):
        fail(f"the symbol index lacks {symbol!r}")

    imported = {}
    for name, body in parts[1:]:
        if name in ("/", "//"):
            continue
        sig1, sig2 = struct.unpack_from("<HH", body, 0)
        if (sig1, sig2) != (0, 0xFFFF):
            continue  # an object: the import descriptors
        _, machine, _, size, hint, kinds = struct.unpack_from("<HHIIHH", body, 4)
        symbol, library = body[20:20 + size].split(b"\0")[:2]
        symbol, library = symbol.decode(), library.decode()
        kind, name_type = kinds & 3, (kinds >> 2) & 7
        where = f"import member {symbol!r}"
        if machine != IMAGE_FILE_MACHINE_I386:
            fail(f"{where}: machine 0x{machine:x}, not i386")
        if kind != IMPORT_CODE:
            fail(f"{where}: type {kind}, not code")
        if name_type not in (IMPORT_NAME_NOPREFIX, IMPORT_NAME_UNDECORATE):
            fail(f"{where}: name type {name_type} does not import the name without its underscore")
        if library != dll:
            fail(f"{where}: imports from {library!r}, not {dll!r}")
        if not symbol.startswith("_"):
            fail(f"{where}: a cdecl symbol of i386 begins with an underscore")
        imported[symbol[1:]] = hint

    for name, ordinal in exports.items():
        if name not in imported:
            fail(f"no import member for {name}")
        elif imported[name] != ordinal:
            fail(f"{name}: hint {imported[name]}, not its ordinal {ordinal}")
    for name in sorted(set(imported) - set(exports)):
        fail(f"import member {name} is not in {def_file}")
    if not failures:
        print(f"{lib}: {len(imported)} imports from {dll}, in the format of Microsoft's linker")


main()
sys.exit(1 if failures else 0)
