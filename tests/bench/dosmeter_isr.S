# The hooks of DOSMETER.EXE and its guest clock.
#
# While a child runs under /L, each absolute-sector request (INT 25h, INT 26h,
# INT 21h 7305h) is counted and logged, and each file read or write (INT 21h
# 3Fh/40h on a handle past the five standard ones) is counted with its bytes.
# Under /T the hooks only note the guest clock at the first write of sector
# 0, and the INT 21h hook passes every other call on after two instructions.
# Counters and log live in the meter's data segment (see dosmeter.cpp); the
# hooks reach it through ES, loaded from data_segment_of_meter, and then go on
# to the original handler with every register as the caller left it.

#include "../dos/vectors.inc"

        .code16
        .text

# Log entry kinds; bit 0 marks a write.
KIND_PACKET = 2         # INT 25h/26h, CX = FFFFh: DS:BX is the packet
KIND_REGISTER = 4       # INT 25h/26h before DOS 4: CX sectors from DX
KIND_EXTENDED = 6       # INT 21h 7305h: DS:BX is the packet
METER_LOG_ENTRIES = 1024  # requests logged; the counters go on past them

        .globl meter_install
        .type meter_install, @function
meter_install:                          # void meter_install(void): /L
        movw    $isr21, %cs:int21_hook
        jmp     1f
        .globl meter_install_timing
        .type meter_install_timing, @function
meter_install_timing:                   # void meter_install_timing(void): /T
        movw    $isr21_timing, %cs:int21_hook
1:
        pushl   %ebx
        pushw   %es
        save_vector 0x21, old_int21
        save_vector 0x25, old_int25
        save_vector 0x26, old_int26
        popw    %es
        movw    %ds, %cs:data_segment_of_meter
        pushw   %ds
        pushw   %cs
        popw    %ds
        movw    %cs:int21_hook, %dx
        movw    $0x2521, %ax
        int     $0x21
        set_vector 0x25, isr25
        set_vector 0x26, isr26
        popw    %ds
        popl    %ebx
        retl

        .globl meter_remove
        .type meter_remove, @function
meter_remove:                           # void meter_remove(void)
        restore_vector 0x21, old_int21
        restore_vector 0x25, old_int25
        restore_vector 0x26, old_int26
        retl

# Counts a request of kind AL and logs it: first sector in EDX, count in CX.
# Under /T only notes the clock at the first write of sector 0. Keeps every
# register but the flags.
log_request:
        pushw   %es
        pushw   %di
        movw    %cs:data_segment_of_meter, %es
        testb   $1, %al
        jz      2f
        testl   %edx, %edx
        jnz     2f
        cmpl    $0, %es:meter_sector0_clock
        jne     2f
        pushal
        calll   meter_clock
        movl    %eax, %es:meter_sector0_clock
        popal
2:
        cmpw    $isr21_timing, %cs:int21_hook
        je      1f
        movzbw  %al, %di
        andw    $1, %di
        shlw    $2, %di
        addl    $1, %es:meter_counts(%di)       # [0] reads, [1] writes
        movw    %es:meter_logged, %di
        cmpw    $METER_LOG_ENTRIES, %di
        jae     1f
        shlw    $3, %di
        movb    %al, %es:meter_log(%di)
        movw    %cx, %es:meter_log+2(%di)
        movl    %edx, %es:meter_log+4(%di)
        incw    %es:meter_logged
1:
        popw    %di
        popw    %es
        ret

# The same for a request packet at DS:BX.
log_packet:
        pushl   %edx
        pushw   %cx
        movl    (%bx), %edx
        movw    4(%bx), %cx
        call    log_request
        popw    %cx
        popl    %edx
        ret

# Counts a file transfer: DI = 8 (reads) or 12 (writes), CX bytes.
count_file:
        pushw   %es
        movw    %cs:data_segment_of_meter, %es
        addl    $1, %es:meter_counts(%di)
        pushl   %ecx
        movzwl  %cx, %ecx
        addl    %ecx, %es:meter_counts+8(%di)   # [4] bytes read, [5] written
        popl    %ecx
        popw    %es
        ret

isr21:
        cmpw    $0x7305, %ax
        jne     2f
        pushw   %ax
        movb    $KIND_EXTENDED, %al
        testw   $1, %si
        jz      1f
        incb    %al
1:
        call    log_packet
        popw    %ax
        jmp     chain21
2:
        cmpw    $5, %bx                 # handles 0-4 are the standard ones
        jb      chain21
        pushw   %di
        movw    $8, %di
        cmpb    $0x3F, %ah
        je      3f
        movw    $12, %di
        cmpb    $0x40, %ah
        jne     4f
3:
        call    count_file
4:
        popw    %di
chain21:
        ljmp    *%cs:old_int21

isr21_timing:
        cmpw    $0x7305, %ax
        jne     chain21
        testw   $1, %si
        jz      chain21
        pushw   %ax
        movb    $(KIND_EXTENDED + 1), %al
        call    log_packet
        popw    %ax
        jmp     chain21

# INT 25h/26h: the packet form when CX is FFFFh, else the register form.
.macro ABSOLUTE isr, write, old
\isr:
        pushw   %ax
        pushl   %edx
        movb    $(KIND_PACKET + \write), %al
        cmpw    $0xFFFF, %cx
        jne     1f
        call    log_packet
        jmp     2f
1:
        movb    $(KIND_REGISTER + \write), %al
        movzwl  %dx, %edx
        call    log_request
2:
        popl    %edx
        popw    %ax
        ljmp    *%cs:\old
.endm

        ABSOLUTE isr25, 0, old_int25
        ABSOLUTE isr26, 1, old_int26

# uint32_t meter_clock(void): the guest's time in clocks of the PIT
# (1,193,182 Hz): BIOS ticks * 65536 plus the clocks of channel 0 since its
# last reload, which meter_clock_start put into mode 2 so that its count
# falls by one per clock. An interrupt of the timer that is due but not yet
# taken (IRR bit 0, with the count just reloaded) adds its tick.
        .globl meter_clock
        .type meter_clock, @function
meter_clock:
        pushw   %fs
        pushfw
        cli
        movb    $0x00, %al              # latch channel 0
        outb    %al, $0x43
        inb     $0x40, %al
        movb    %al, %cl
        inb     $0x40, %al
        movb    %al, %ch
        movb    $0x0A, %al              # PIC: read the IRR next
        outb    %al, $0x20
        inb     $0x20, %al
        movb    %al, %dl
        movw    $0x40, %ax
        movw    %ax, %fs
        movl    %fs:0x6C, %eax          # BIOS tick count
        popfw
        popw    %fs
        negw    %cx                     # clocks since the reload (65536 - count)
        testb   $1, %dl
        jz      1f
        cmpw    $0x8000, %cx
        jae     1f
        incl    %eax
1:
        shll    $16, %eax
        movw    %cx, %ax
        retl

# Channel 0 into mode 2 (rate generator, count 65536: the same 18.2 Hz
# tick), whose count falls by one per clock; mode 3 falls by two.
        .globl meter_clock_start
        .type meter_clock_start, @function
meter_clock_start:
        movb    $0x34, %al
        jmp     1f
# And back into mode 3, as the BIOS left it.
        .globl meter_clock_stop
        .type meter_clock_stop, @function
meter_clock_stop:
        movb    $0x36, %al
1:
        pushfw
        cli
        outb    %al, $0x43
        xorb    %al, %al
        outb    %al, $0x40
        outb    %al, $0x40
        popfw
        retl

data_segment_of_meter: .word 0
int21_hook:     .word 0             # isr21 or isr21_timing
old_int21:      .word 0, 0
old_int25:      .word 0, 0
old_int26:      .word 0, 0

# What the hooks gather, in the meter's data segment (zeroed at start-up).
        .bss
        .globl meter_counts, meter_logged, meter_log, meter_sector0_clock
        .p2align 2
meter_sector0_clock: .space 4       # meter_clock at the first write of sector 0, or 0
meter_counts:   .space 6 * 4        # absolute reads, writes; file reads, writes, bytes read, bytes written
meter_logged:   .space 2
        .p2align 2
meter_log:      .space METER_LOG_ENTRIES * 8    # kind(1) pad(1) count(2) first sector(4)
