#!/usr/bin/env python3
"""Seeds for fuzz_dwarf_cfi from real .eh_frame sections.

make_dwarf_cfi_seeds.py OUT_DIR NAME=ELF_FILE...

From each file's .eh_frame it takes small slices: a CIE and a few of its FDEs (the first ones of
every kind of CIE augmentation, and FDEs whose programs hold expressions, args_size or
remember/restore), moved next to one another and ended with a zero terminator. Each seed is a pc
(8 bytes, little-endian, inside the slice's first FDE where the fuzz target places the section)
followed by the slice, written as OUT_DIR/NAME-N.
"""
import os
import struct
import sys

FUZZ_SECTION = 0x400000  # where the fuzz target places the section


def eh_frame(path):
    data = open(path, 'rb').read()
    assert data[:4] == b'\x7fELF' and data[4] == 2 and data[5] == 1, 'a 64-bit little-endian ELF file'
    shoff, = struct.unpack_from('<Q', data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
    sections = [struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize) for i in range(shnum)]
    names = sections[shstrndx]
    for s in sections:
        at = names[4] + s[0]
        name = data[at:data.index(b'\0', at)]
        if name == b'.eh_frame':
            return s[3], data[s[4]:s[4] + s[5]]
    raise SystemExit(f'{path}: no .eh_frame')


def records(section):
    at = 0
    while at + 4 <= len(section):
        length, = struct.unpack_from('<I', section, at)
        if length == 0 or length == 0xffffffff:
            return
        cie_id, = struct.unpack_from('<I', section, at + 4)
        yield at, 4 + length, cie_id == 0, (at + 4 - cie_id) if cie_id else at
        at += 4 + length


def augmentation(section, cie_at):
    start = cie_at + 9
    return section[start:section.index(b'\0', start)].decode()


def uleb(data, at):
    value = shift = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7f) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def pointer_encoding(section, cie_at):
    """The CIE's 'R' encoding (absptr when it has none)."""
    aug = augmentation(section, cie_at)
    at = cie_at + 9 + len(aug) + 1
    version = section[cie_at + 8]
    _, at = uleb(section, at)  # code alignment
    _, at = uleb(section, at)  # data alignment (its sign does not matter here)
    if version == 1:
        at += 1
    else:
        _, at = uleb(section, at)
    if not aug.startswith('z'):
        return 0
    _, at = uleb(section, at)
    for letter in aug[1:]:
        if letter == 'R':
            return section[at]
        if letter == 'L':
            at += 1
        elif letter == 'P':
            enc = section[at]
            at += 1 + {0x0b: 4, 0x03: 4, 0x00: 8, 0x04: 8, 0x0c: 8}[enc & 0x0f]
    return 0


def interesting(body):
    # DW_CFA_def_cfa_expression, expression, val_expression, GNU_args_size, remember_state
    return any(op in body for op in (b'\x0f', b'\x10', b'\x16', b'\x2e', b'\x0a'))


def slices(section, per_file=10):
    """Groups of (CIE offset, [FDE offsets]): the first FDEs of every CIE kind, then FDEs whose
    programs hold the rarer instructions."""
    recs = list(records(section))
    by_cie = {}
    for at, size, is_cie, cie_at in recs:
        if not is_cie:
            by_cie.setdefault(cie_at, []).append((at, size))
    groups = []
    kinds = set()
    for cie_at, fdes in by_cie.items():
        if pointer_encoding(section, cie_at) != 0x1b:
            continue
        aug = augmentation(section, cie_at)
        if aug not in kinds:
            kinds.add(aug)
            groups.append((cie_at, [at for at, _ in fdes[:3]]))
    for cie_at, fdes in by_cie.items():
        if pointer_encoding(section, cie_at) != 0x1b:
            continue
        rare = [at for at, size in fdes if interesting(section[at + 8:at + size])]
        for k in range(0, len(rare), 2):
            if len(groups) >= per_file:
                return groups
            groups.append((cie_at, rare[k:k + 2]))
    return groups


def seed(section, cie_at, fdes):
    """The CIE, then the FDEs with their CIE pointers made to point at it, then a terminator."""
    cie_size = 4 + struct.unpack_from('<I', section, cie_at)[0]
    blob = bytearray(section[cie_at:cie_at + cie_size])
    pc = None
    for at in fdes:
        size = 4 + struct.unpack_from('<I', section, at)[0]
        here = len(blob)
        blob += section[at:at + size]
        struct.pack_into('<I', blob, here + 4, here + 4)  # the distance back to the CIE at 0
        # pc_begin is pcrel sdata4 (the only CIEs taken), so moving the record moves its range.
        begin, = struct.unpack_from('<i', blob, here + 8)
        span, = struct.unpack_from('<I', blob, here + 12)
        if pc is None:
            pc = (FUZZ_SECTION + here + 8 + begin + span // 2) & 0xffffffffffffffff
    blob += b'\0\0\0\0'
    return struct.pack('<Q', pc) + bytes(blob)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for arg in sys.argv[2:]:
        name, path = arg.split('=', 1)
        _, section = eh_frame(path)
        for n, (cie_at, fdes) in enumerate(slices(section)):
            with open(os.path.join(out, f'{name}-{n}'), 'wb') as f:
                f.write(seed(section, cie_at, fdes))


if __name__ == '__main__':
    main()
