; Boot test partition boot sector: reports on port E9h what the MBR handed
; over, as one line "DL=hh SI=hhhh ENTRY=" and the 16 bytes at DS:SI in hex,
; then ends QEMU through port F4h with the value 0.

        bits 16
        cpu 386
        org 0x7C00

start:
        mov bx, si                      ; the entry, before SI is used
        mov bp, ds
        xor ax, ax
        mov es, ax
        mov di, dx                      ; DL
        mov si, text_dl
        call put_text
        mov ax, di
        call put_byte
        mov si, text_si
        call put_text
        mov ax, bx
        xchg al, ah
        call put_byte
        xchg al, ah
        call put_byte
        mov si, text_entry
        call put_text
        mov ds, bp
        mov cx, 16
.entry:
        mov al, [bx]
        call put_byte
        inc bx
        loop .entry
        mov al, 10
        out 0xE9, al
        mov al, 0
        out 0xF4, al
        cli
        hlt

; AL as two hex digits on port E9h; keeps AX.
put_byte:
        push ax
        push ax
        shr al, 4
        call put_digit
        pop ax
        call put_digit
        pop ax
        ret
put_digit:
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '0' - 10
.out:
        out 0xE9, al
        ret

; The NUL-terminated text at ES:SI on port E9h.
put_text:
        mov al, [es:si]
        test al, al
        jz .done
        out 0xE9, al
        inc si
        jmp put_text
.done:
        ret

text_dl:        db "DL=", 0
text_si:        db " SI=", 0
text_entry:     db " ENTRY=", 0

        times 510-($-$$) db 0
        dw 0xAA55
