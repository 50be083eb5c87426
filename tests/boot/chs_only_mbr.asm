; Boot test MBR that hides the BIOS's INT 13h extensions from the next MBR.
; It moves itself to 8000:0000, reads the MBR kept at LBA 1 to 0000:7C00,
; hooks INT 13h and enters that MBR with DL = the boot drive. The hook fails
; the extensions' installation check (AH = 41h) and reports each CHS read
; (AH = 02h) on port E9h as a line "CHS READ"; everything else goes to the
; BIOS. 8000:0000 lies clear of what MBRs and the test applications use.

        bits 16
        cpu 386
        org 0

HOOK_SEGMENT    equ 0x8000

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        sti
        cld
        mov si, 0x7C00
        mov ax, HOOK_SEGMENT
        mov es, ax
        xor di, di
        mov cx, 256
        rep movsw
        jmp HOOK_SEGMENT:moved
moved:
        push cs
        pop ds
        mov si, packet                  ; DL, the boot drive, is kept
        mov ah, 0x42
        int 0x13
        jc failed
        xor ax, ax
        mov es, ax
        cli
        mov eax, [es:0x13 * 4]
        mov [old_int13], eax
        mov word [es:0x13 * 4], int13
        mov [es:0x13 * 4 + 2], cs
        sti
        mov ds, ax
        jmp 0:0x7C00

failed:
        mov al, '!'
        out 0xE9, al
        cli
        hlt

int13:
        cmp ah, 0x41
        je .no_extensions
        cmp ah, 0x02
        jne .bios
        push ax
        push si
        mov si, chs_text
.next:
        mov al, [cs:si]
        test al, al
        jz .reported
        out 0xE9, al
        inc si
        jmp .next
.reported:
        pop si
        pop ax
.bios:
        jmp far [cs:old_int13]
.no_extensions:
        mov ah, 0x01                    ; invalid function
        stc
        retf 2                          ; the caller's flags are dropped: CF stays set

chs_text:       db "CHS READ", 10, 0
packet:         db 16, 0
                dw 1                    ; one sector
                dw 0x7C00, 0            ; to 0000:7C00
                dd 1, 0                 ; LBA 1
old_int13:      dd 0

        times 440-($-$$) db 0           ; the partition table stays the disk's
