# A global and a local symbol at one address, and a function whose call frame information
# cannot be expressed as a compact encoding (so it is described by __eh_frame).
    .text
    .globl _alias_global
    .p2align 4
_alias_global:
_alias_local:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    .cfi_escape 0x2e, 0x10
    xorl %eax, %eax
    popq %rbp
    .cfi_def_cfa %rsp, 8
    retq
    .cfi_endproc

    .globl _dwarf_fn
    .p2align 4
_dwarf_fn:
    .cfi_startproc
    pushq %rbx
    .cfi_def_cfa_offset 16
    .cfi_offset %rbx, -16
    .cfi_escape 0x2e, 0x08
    movl $1, %eax
    popq %rbx
    .cfi_def_cfa_offset 8
    retq
    .cfi_endproc
