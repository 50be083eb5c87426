; SAMPLE: a small Quvantel-32 style application for trying Vorlaken out.
; It greets through the BIOS, checks that its data section above 1 MB
; arrived intact (the section's last doubleword holds the rotate-and-add sum
; of the bytes before it) and shows OK or BAD. Then it copies the text screen
; to port E9h and writes 0 (OK) or 1 (BAD) to port F4h, so that QEMU with
; -debugcon and isa-debug-exit shows the screen and ends by itself. On a PC
; without those devices the two port writes do nothing and it halts.
;
; Assembled by pack_sample.py with -DDATA_ADDRESS= and -DDATA_LENGTH=.

        bits 16
        cpu 386
        org 0
%include "debugcon.inc"

start:
        push cs
        pop ds
        mov si, greeting
        call print
        ; FS = 0 with a 4 GB limit: the disk loader hands it over that way.
        mov esi, DATA_ADDRESS
        mov ecx, DATA_LENGTH - 4
        call checksum
        mov si, ok_text
        xor bl, bl
        cmp eax, [fs:dword DATA_ADDRESS + DATA_LENGTH - 4]
        je .show
        mov si, bad_text
        mov bl, 1
.show:
        push bx
        call print

        copy_screen_to_debug_port       ; the text screen, 25 rows of 80

        pop ax
        out 0xF4, al
.halt:
        hlt
        jmp .halt

; print: DS:SI = NUL-terminated text, by BIOS teletype.
print:
        lodsb
        test al, al
        jz .done
        mov ah, 0x0E
        xor bx, bx
        int 0x10
        jmp print
.done:
        ret

; checksum: ESI = address, ECX = length; EAX = h, h = rol(h, 5) + byte.
checksum:
        xor eax, eax
        jecxz .done
.byte:
        rol eax, 5
        movzx edx, byte [fs:esi]
        add eax, edx
        inc esi
        a32 loop .byte
.done:
        ret

greeting:
        db 13, 10, "Hello from SAMPLE, loaded by the Vorlaken disk loader.", 13, 10
        db "Data section above 1 MB: ", 0
ok_text:
        db "OK", 13, 10, 0
bad_text:
        db "BAD", 13, 10, 0
