# The INT 21h hook of TAGERR.EXE: a write to handle 2 (standard error) goes
# to handle 1 instead, between the bytes 02h and 03h, so that it reaches the
# emulator's view of standard output and can be told apart there.

#include "vectors.inc"

        .code16
        .text

        .globl tagerr_install
        .type tagerr_install, @function
tagerr_install:                         # void tagerr_install(void)
        pushl   %ebx
        pushw   %es
        save_vector 0x21, old_int21
        popw    %es
        pushw   %ds
        pushw   %cs
        popw    %ds
        set_vector 0x21, isr
        popw    %ds
        popl    %ebx
        retl

        .globl tagerr_remove
        .type tagerr_remove, @function
tagerr_remove:                          # void tagerr_remove(void)
        restore_vector 0x21, old_int21
        retl

isr:
        cmpb    $0x40, %ah
        jne     chain
        cmpw    $2, %bx
        je      tagged
chain:
        ljmp    *%cs:old_int21

# Writes the byte at CS:%1 to handle 1; keeps every register but AX.
.macro MARK byte
        pushw   %ds
        pushw   %dx
        pushw   %cx
        pushw   %bx
        pushw   %cs
        popw    %ds
        movw    $\byte, %dx
        movw    $1, %cx
        movw    $1, %bx
        movb    $0x40, %ah
        pushfw
        lcall   *%cs:old_int21
        popw    %bx
        popw    %cx
        popw    %dx
        popw    %ds
.endm

tagged:
        MARK    open_mark
        movw    $1, %bx
        movb    $0x40, %ah
        pushfw
        lcall   *%cs:old_int21          # the write itself: AX and CF are its outcome
        pushfw
        pushw   %ax
        MARK    close_mark
        popw    %ax
        popfw
        movw    $2, %bx
        lret    $2                      # drop the caller's flags, keep the write's

old_int21:      .word 0, 0
open_mark:      .byte 2
close_mark:     .byte 3
