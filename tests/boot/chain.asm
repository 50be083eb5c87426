; Boot test MBR that enters the next boot sector the other way round: it
; reads one sector to physical 7C00h and jumps to 07C0:0000, where a
; standard MBR jumps to 0000:7C00. Assembled with -DREAD_DRIVE=, -DLBA= (the
; sector to chain to) and -DPASS_DL= (the DL it hands over).

        bits 16
        org 0x0600

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, 0x7C00                  ; move out of the way of the next sector
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0:moved
moved:
        mov si, packet
        mov dl, READ_DRIVE
        mov ah, 0x42
        int 0x13
        jc failed
        mov dl, PASS_DL
        jmp 0x07C0:0x0000
failed:
        mov al, '!'
        out 0xE9, al
        cli
        hlt

packet: db 16, 0
        dw 1                            ; one sector
        dw 0x7C00, 0                    ; to 0000:7C00
        dd LBA, 0

        times 440-($-$$) db 0           ; the partition table stays the disk's
