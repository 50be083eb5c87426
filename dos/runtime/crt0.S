# Start-up of the DOS program. DOS enters here with CS = the code segment,
# SS:SP = the data segment and the top of its stack (from the MZ header),
# and DS = ES = the program segment prefix.

        .code16
        .section .text.start, "ax"
        .globl _start
        .type _start, @function
_start:
        movw    %ds, %dx                # PSP
        movw    %ss, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movzwl  %sp, %esp               # the compiler's code addresses the stack through ESP
        cld
        # .bss lies beyond the file's bytes and holds whatever DOS left there.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    %dx, psp_segment
        xorl    %ebp, %ebp
        calll   dos_start               # never returns
1:      hlt
        jmp     1b
        .size _start, .-_start
