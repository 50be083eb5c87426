; Benchmark MBR that counts what the disk loader asks of the BIOS. It reads
; the volume boot sector at LBA (assembled with -DLBA=) to 0000:7C00 like a
; standard MBR, then hooks two BIOS services before it enters that sector:
;   INT 13h  every read request (AH = 02h or 42h) adds 1 to the dword at
;            0000:04F0
;   INT 10h  every teletype '.' (AH = 0Eh, AL = 2Eh) adds 1 to the dword at
;            0000:04F4
; Both counters lie in the BIOS data area's inter-application bytes, which
; neither the BIOS nor the loader touches; the application reads them there.
; The hooks stay at 0000:0600, below the lowest address the installer lets a
; section start at.

        bits 16
        cpu 386
        org 0x0600

READ_COUNT      equ 0x04F0
DOT_COUNT       equ 0x04F4

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, 0x7C00                  ; out of the way of the boot sector
        mov di, 0x0600
        mov cx, 256
        rep movsw                       ; DL, the boot drive, is kept
        jmp 0:moved
moved:
        mov si, packet
        mov ah, 0x42
        int 0x13
        jc failed

        xor eax, eax
        mov [READ_COUNT], eax
        mov [DOT_COUNT], eax
        cli
        mov eax, [0x13 * 4]
        mov [old_int13], eax
        mov word [0x13 * 4], int13
        mov [0x13 * 4 + 2], ds
        mov eax, [0x10 * 4]
        mov [old_int10], eax
        mov word [0x10 * 4], int10
        mov [0x10 * 4 + 2], ds
        sti
        jmp 0:0x7C00                    ; DL still holds the boot drive

failed:
        mov al, '!'
        out 0xE9, al
        cli
        hlt

; The hooks count and go on to the BIOS's own handler. INC leaves CF alone,
; and the BIOS returns its own flags, so the caller sees no difference.
int13:
        cmp ah, 0x42
        je .count
        cmp ah, 0x02
        jne .bios
.count:
        push ds
        push word 0
        pop ds
        inc dword [READ_COUNT]
        pop ds
.bios:
        jmp far [cs:old_int13]

int10:
        cmp ax, 0x0E00 | '.'
        jne .bios
        push ds
        push word 0
        pop ds
        inc dword [DOT_COUNT]
        pop ds
.bios:
        jmp far [cs:old_int10]

old_int13:      dd 0
old_int10:      dd 0

packet: db 16, 0
        dw 1                            ; one sector
        dw 0x7C00, 0                    ; to 0000:7C00
        dd LBA, 0

        times 440-($-$$) db 0           ; the partition table stays the disk's
