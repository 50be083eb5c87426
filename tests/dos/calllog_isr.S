# The INT 21h and INT 26h hooks of CALLLOG.EXE: each call of interest writes
# its three-byte mark to handle 1 through the original INT 21h, then goes on
# to the original handler with every register as the caller left it.

#include "vectors.inc"

        .code16
        .text

        .globl calllog_install
        .type calllog_install, @function
calllog_install:                        # void calllog_install(void)
        pushl   %ebx
        pushw   %es
        save_vector 0x21, old_int21
        save_vector 0x25, old_int25
        save_vector 0x26, old_int26
        popw    %es
        pushw   %ds
        pushw   %cs
        popw    %ds
        set_vector 0x21, isr21
        set_vector 0x25, isr25
        set_vector 0x26, isr26
        popw    %ds
        popl    %ebx
        retl

        .globl calllog_remove
        .type calllog_remove, @function
calllog_remove:                         # void calllog_remove(void)
        restore_vector 0x21, old_int21
        restore_vector 0x25, old_int25
        restore_vector 0x26, old_int26
        retl

# Writes the three bytes at CS:%dx to handle 1; keeps every register.
mark:
        pushw   %ax
        pushw   %bx
        pushw   %cx
        pushw   %ds
        pushw   %cs
        popw    %ds
        movw    $3, %cx
        movw    $1, %bx
        movb    $0x40, %ah
        pushfw
        lcall   *%cs:old_int21
        popw    %ds
        popw    %cx
        popw    %bx
        popw    %ax
        ret

.macro MARK_IF_AH value, text
        cmpb    $\value, %ah
        jne     1f
        pushw   %dx
        movw    $\text, %dx
        call    mark
        popw    %dx
        jmp     chain21
1:
.endm

isr21:
        cmpw    $0x7305, %ax
        jne     2f
        pushw   %dx
        movw    $write_mark, %dx
        testw   $1, %si
        jnz     7f
        movw    $read_mark, %dx
7:
        call    mark
        popw    %dx
        jmp     chain21
2:
        cmpw    $0x4301, %ax
        jne     3f
        pushw   %dx
        movw    $attr_mark, %dx
        call    mark
        popw    %dx
        jmp     chain21
3:
        cmpw    $0x440D, %ax            # lock (CL = 4Ah) and unlock (6Ah) of a volume
        jne     5f
        pushw   %dx
        movw    $lock_mark, %dx
        cmpb    $0x4A, %cl
        je      4f
        movw    $unlock_mark, %dx
        cmpb    $0x6A, %cl
        jne     6f
4:
        call    mark
6:
        popw    %dx
        jmp     chain21
5:
        MARK_IF_AH 0x3C, create_mark
        MARK_IF_AH 0x68, commit_mark
        MARK_IF_AH 0x3E, close_mark
        MARK_IF_AH 0x56, rename_mark
        MARK_IF_AH 0x0D, reset_mark
chain21:
        ljmp    *%cs:old_int21

isr25:
        pushw   %dx
        movw    $read_mark, %dx
        call    mark
        popw    %dx
        ljmp    *%cs:old_int25
isr26:
        pushw   %dx
        movw    $write_mark, %dx
        call    mark
        popw    %dx
        ljmp    *%cs:old_int26

old_int21:      .word 0, 0
old_int25:      .word 0, 0
old_int26:      .word 0, 0
create_mark:    .ascii "{N}"
commit_mark:    .ascii "{C}"
close_mark:     .ascii "{X}"
rename_mark:    .ascii "{R}"
attr_mark:      .ascii "{A}"
reset_mark:     .ascii "{D}"
write_mark:     .ascii "{W}"
read_mark:      .ascii "{G}"
lock_mark:      .ascii "{L}"
unlock_mark:    .ascii "{U}"
