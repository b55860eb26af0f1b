# x86_64 functions whose call-frame directives give each kind of compact unwind encoding: an
# RBP frame with saved registers, frameless functions with a small stack and with registers
# pushed in varied orders (the register permutation), a frameless function whose stack is too
# large for the encoding (its size is read from the sub instruction), and a function described
# by a DWARF FDE that its compact entry points at. The layouts are the ones the unwind tests
# rebuild on a synthetic stack; change both together.
    .text

# RBP frame; rbx, r12 and r15 saved below the frame pointer, 8 more bytes of locals.
    .globl _main
    .p2align 4
_main:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %r15
    pushq %r12
    pushq %rbx
    subq $8, %rsp
    .cfi_offset %rbx, -40
    .cfi_offset %r12, -32
    .cfi_offset %r15, -24
    xorl %eax, %eax
    addq $8, %rsp
    popq %rbx
    popq %r12
    popq %r15
    popq %rbp
    retq
    .cfi_endproc

# Frameless, 24 bytes of locals, nothing saved.
    .globl _cu_small
    .p2align 4
_cu_small:
    .cfi_startproc
    subq $24, %rsp
    .cfi_def_cfa_offset 32
    movl %edi, (%rsp)
    addq $24, %rsp
    retq
    .cfi_endproc

# Frameless functions that push 1 to 6 registers in varied orders. The .cfi_offset directives
# come lowest address first (the last push first), as compilers write them: the assembler derives
# the register permutation from their order.
    .macro push_regs depth, r, rest:vararg
    pushq %\r
    .cfi_def_cfa_offset 8 + 8 * \depth
    .ifnb \rest
    push_regs "(\depth + 1)", \rest
    .endif
    .endm

    .macro offset_regs depth, r, rest:vararg
    .ifnb \rest
    offset_regs "(\depth + 1)", \rest
    .endif
    .cfi_offset %\r, -8 - 8 * \depth
    .endm

    .macro pushes_fn name, count, sub, regs:vararg
    .globl \name
    .p2align 4
\name:
    .cfi_startproc
    push_regs 1, \regs
    .if \sub
    subq $\sub, %rsp
    .cfi_def_cfa_offset 8 + 8 * \count + \sub
    .endif
    offset_regs 1, \regs
    xorl %eax, %eax
    .if \sub
    addq $\sub, %rsp
    .endif
    retq
    .cfi_endproc
    .endm

    pushes_fn _cu_perm1, 1, 16, r13
    pushes_fn _cu_perm2, 2, 40, r14, rbx
    pushes_fn _cu_perm3, 3, 0, rbp, r12, r15
    pushes_fn _cu_perm4, 4, 16, r12, rbx, r15, r13
    pushes_fn _cu_perm5, 5, 0, rbx, rbp, r14, r12, r15
    pushes_fn _cu_perm6a, 6, 16, r15, r14, r13, r12, rbx, rbp
    pushes_fn _cu_perm6b, 6, 0, rbp, rbx, r12, r13, r14, r15

# Frameless with 4000 bytes of locals: too large for the encoding, so the unwinder reads the
# size from the immediate of the subq.
    pushes_fn _cu_large, 3, 4000, r12, rbp, rbx

# Described by DWARF only: the FDE below, which the compact entry names by its offset in
# __eh_frame (this object is linked alone, so its __eh_frame is the whole section). The
# pointers are absolute: ld64.lld 14 leaves pc-relative FDE pointers unrelocated; and it writes
# no DWARF-mode entry for a function that has only an FDE, hence the explicit entry.
    .globl _cu_dwarf
    .p2align 4
_cu_dwarf:
    pushq %rbx
    movl $1, %eax
    popq %rbx
    retq
Lcu_dwarf_end:

    .section __TEXT,__eh_frame
Leh_start:
Lcie:
    .long Lcie_end - Lcie_id
Lcie_id:
    .long 0                 # CIE id
    .byte 1                 # version
    .asciz "zR"
    .byte 1                 # code alignment
    .byte 0x78              # data alignment -8
    .byte 16                # return address column (rip)
    .byte 1                 # augmentation data length
    .byte 0x00              # pointers are absolute
    .byte 0x0c, 7, 8        # DW_CFA_def_cfa rsp + 8
    .byte 0x90, 1           # DW_CFA_offset rip at cfa - 8
    .p2align 3
Lcie_end:
Lfde:
    .long Lfde_end - Lfde_id
Lfde_id:
    .long Lfde_id - Lcie
    .quad _cu_dwarf
    .quad Lcu_dwarf_end - _cu_dwarf
    .byte 0                 # augmentation data length
    .byte 0x41              # DW_CFA_advance_loc 1 (after pushq %rbx)
    .byte 0x0e, 16          # DW_CFA_def_cfa_offset 16
    .byte 0x83, 2           # DW_CFA_offset rbx at cfa - 16
    .p2align 3
Lfde_end:
    .long 0

    .section __LD,__compact_unwind,regular,debug
    .quad _cu_dwarf
    .long Lcu_dwarf_end - _cu_dwarf
    .long 0x04000000 + (Lfde - Leh_start)
    .quad 0
    .quad 0
