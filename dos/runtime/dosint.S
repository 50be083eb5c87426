# Register-level calls into DOS for the runtime (see dosint.h).
# The compiler's code is 16-bit code with 32-bit registers: arguments sit
# on the stack as 32-bit words behind a 32-bit return address.

        .code16
        .text

# DOSCALL name, interrupt, bytes the interrupt leaves on the stack
.macro DOSCALL name, vector, leftover
        .globl \name
        .type \name, @function
\name:
        pushl   %ebp
        movl    %esp, %ebp
        pushal
        pushw   %ds
        pushw   %es
        movl    8(%ebp), %ebx           # DosRegs *r
        pushl   %ebx                    # found again after the call
        pushl   4(%ebx)                 # r->bx, loaded last
        movl    0(%ebx), %eax
        movl    8(%ebx), %ecx
        movl    12(%ebx), %edx
        movl    16(%ebx), %esi
        movl    20(%ebx), %edi
        movw    26(%ebx), %es
        movw    24(%ebx), %ds
        popl    %ebx
        int     $\vector
        pushfw                          # the flags of the call's outcome
        pushw   %ds
        pushl   %ebx
        pushl   %eax
        movw    %ss, %ax                # SS is our data segment throughout
        movw    %ax, %ds
        movzwl  %sp, %ebx
        # stack: eax(4) ebx(4) ds(2) flags(2) [leftover] r(4)
        movl    12+\leftover(%ebx), %ebx
        movl    %ecx, 8(%ebx)
        movl    %edx, 12(%ebx)
        movl    %esi, 16(%ebx)
        movl    %edi, 20(%ebx)
        movw    %es, 26(%ebx)
        popl    %eax
        movl    %eax, 0(%ebx)
        popl    %eax
        movl    %eax, 4(%ebx)
        popw    %ax
        movw    %ax, 24(%ebx)
        popw    %ax
        movw    %ax, 28(%ebx)
        addw    $4+\leftover, %sp       # the interrupt's flags and r
        popw    %es
        popw    %ds
        popal
        popl    %ebp
        retl
        .size \name, .-\name
.endm

        DOSCALL dos_int21, 0x21, 0
        DOSCALL dos_int25, 0x25, 2
        DOSCALL dos_int26, 0x26, 2
