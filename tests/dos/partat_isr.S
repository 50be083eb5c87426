# The INT 21h hook of PARTAT.EXE: get device parameters (440Dh, CL = 60h)
# goes to DOS first; what DOS answered (carry, hidden sectors at offset 24
# of the parameter block at DS:DX) is noted, and when told to, the hidden
# sectors are replaced and the call made to succeed.

#include "vectors.inc"

        .code16
        .text

        .globl partat_install
        .type partat_install, @function
partat_install:                         # void partat_install(void)
        pushl   %ebx
        pushw   %es
        movl    partat_value, %eax
        movl    %eax, %cs:injected
        movb    partat_inject, %al
        movb    %al, %cs:inject
        save_vector 0x21, old_int21
        popw    %es
        pushw   %ds
        pushw   %cs
        popw    %ds
        set_vector 0x21, isr
        popw    %ds
        popl    %ebx
        retl

        .globl partat_remove
        .type partat_remove, @function
partat_remove:                          # void partat_remove(void)
        restore_vector 0x21, old_int21
        movw    %cs:asked, %ax
        movw    %ax, partat_asked
        movb    %cs:carry, %al
        movb    %al, partat_carry
        movl    %cs:hidden, %eax
        movl    %eax, partat_hidden
        retl

isr:
        cmpw    $0x440D, %ax
        jne     chain
        cmpb    $0x60, %cl
        je      device_parameters
chain:
        ljmp    *%cs:old_int21

device_parameters:
        pushfw
        lcall   *%cs:old_int21          # DOS's own answer
        pushfw
        pushw   %bx
        pushl   %eax
        setc    %al
        movb    %al, %cs:carry
        incw    %cs:asked
        movw    %dx, %bx
        movl    24(%bx), %eax           # DS:DX + 24: hidden sectors
        movl    %eax, %cs:hidden
        cmpb    $0, %cs:inject
        je      as_dos_said
        movl    %cs:injected, %eax
        movl    %eax, 24(%bx)
        popl    %eax
        popw    %bx
        popfw
        clc
        lret    $2                      # drop the caller's flags: carry clear
as_dos_said:
        popl    %eax
        popw    %bx
        popfw
        lret    $2                      # drop the caller's flags, keep DOS's

old_int21:      .word 0, 0
injected:       .long 0
hidden:         .long 0
asked:          .word 0
inject:         .byte 0
carry:          .byte 0
