// arm64 functions whose call-frame directives give each kind of compact unwind encoding: frames
// with callee-saved register pairs, frameless functions (no stack, a small stack with a saved
// pair, a large stack), and a function described by a DWARF FDE that its compact entry points
// at. The layouts are the ones the unwind tests rebuild on a synthetic stack; change both
// together.
    .text

// Frame; x19 to x22 saved below the frame record.
    .globl _main
    .p2align 2
_main:
    .cfi_startproc
    stp x22, x21, [sp, #-48]!
    stp x20, x19, [sp, #16]
    stp x29, x30, [sp, #32]
    add x29, sp, #32
    .cfi_def_cfa w29, 16
    .cfi_offset w30, -8
    .cfi_offset w29, -16
    .cfi_offset w19, -24
    .cfi_offset w20, -32
    .cfi_offset w21, -40
    .cfi_offset w22, -48
    mov w0, #0
    ldp x29, x30, [sp, #32]
    ldp x20, x19, [sp, #16]
    ldp x22, x21, [sp], #48
    ret
    .cfi_endproc

// Frame; the pairs x23/x24 and x27/x28 saved (not adjacent in the encoding).
    .globl _cu_frame_gap
    .p2align 2
_cu_frame_gap:
    .cfi_startproc
    stp x28, x27, [sp, #-48]!
    stp x24, x23, [sp, #16]
    stp x29, x30, [sp, #32]
    add x29, sp, #32
    .cfi_def_cfa w29, 16
    .cfi_offset w30, -8
    .cfi_offset w29, -16
    .cfi_offset w23, -24
    .cfi_offset w24, -32
    .cfi_offset w27, -40
    .cfi_offset w28, -48
    ldp x29, x30, [sp, #32]
    ldp x24, x23, [sp, #16]
    ldp x28, x27, [sp], #48
    ret
    .cfi_endproc

// Frame record only.
    .globl _cu_frame_plain
    .p2align 2
_cu_frame_plain:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    .cfi_def_cfa w29, 16
    .cfi_offset w30, -8
    .cfi_offset w29, -16
    ldp x29, x30, [sp], #16
    ret
    .cfi_endproc

// Frameless leaf without stack.
    .globl _cu_leaf
    .p2align 2
_cu_leaf:
    .cfi_startproc
    add w0, w0, #1
    ret
    .cfi_endproc

// Frameless, 64 bytes of stack, x19/x20 saved at its top.
    .globl _cu_small
    .p2align 2
_cu_small:
    .cfi_startproc
    sub sp, sp, #64
    .cfi_def_cfa_offset 64
    stp x20, x19, [sp, #48]
    .cfi_offset w19, -8
    .cfi_offset w20, -16
    ldp x20, x19, [sp, #48]
    add sp, sp, #64
    ret
    .cfi_endproc

// Frameless, 8192 bytes of stack.
    .globl _cu_large
    .p2align 2
_cu_large:
    .cfi_startproc
    sub sp, sp, #8192
    .cfi_def_cfa_offset 8192
    add sp, sp, #8192
    ret
    .cfi_endproc

// Described by DWARF only: the FDE below, which the compact entry names by its offset in
// __eh_frame (this object is linked alone, so its __eh_frame is the whole section). The
// pointers are absolute: ld64.lld 14 leaves pc-relative FDE pointers unrelocated; and it writes
// no DWARF-mode entry for a function that has only an FDE, hence the explicit entry.
    .globl _cu_dwarf
    .p2align 2
_cu_dwarf:
    str x19, [sp, #-16]!
    mov w0, #1
    ldr x19, [sp], #16
    ret
Lcu_dwarf_end:

    .section __TEXT,__eh_frame
Leh_start:
Lcie:
    .long Lcie_end - Lcie_id
Lcie_id:
    .long 0                 // CIE id
    .byte 1                 // version
    .asciz "zR"
    .byte 4                 // code alignment
    .byte 0x78              // data alignment -8
    .byte 30                // return address column (lr)
    .byte 1                 // augmentation data length
    .byte 0x00              // pointers are absolute
    .byte 0x0c, 31, 0       // DW_CFA_def_cfa sp + 0
    .p2align 3
Lcie_end:
Lfde:
    .long Lfde_end - Lfde_id
Lfde_id:
    .long Lfde_id - Lcie
    .quad _cu_dwarf
    .quad Lcu_dwarf_end - _cu_dwarf
    .byte 0                 // augmentation data length
    .byte 0x41              // DW_CFA_advance_loc 1 (after the str)
    .byte 0x0e, 16          // DW_CFA_def_cfa_offset 16
    .byte 0x93, 2           // DW_CFA_offset x19 at cfa - 16
    .p2align 3
Lfde_end:
    .long 0

    .section __LD,__compact_unwind,regular,debug
    .quad _cu_dwarf
    .long Lcu_dwarf_end - _cu_dwarf
    .long 0x03000000 + (Lfde - Leh_start)
    .quad 0
    .quad 0
