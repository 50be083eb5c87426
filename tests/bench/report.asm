; Boot code of the benchmark application: reports the counters that
; count_mbr.asm kept while the disk loader ran, on port E9h as
;   "READS xxxxxxxx DOTS xxxxxxxx" (hexadecimal)
; and ends QEMU through port F4h. FS reaches all memory with the 4 GB limit
; the loader leaves in it.

        bits 16
        cpu 386
        org 0

start:
        push cs
        pop ds
        mov si, reads_text
        call debug_string
        mov eax, [fs:dword 0x04F0]
        call debug_hex
        mov si, dots_text
        call debug_string
        mov eax, [fs:dword 0x04F4]
        call debug_hex
        mov al, 10
        out 0xE9, al
        xor al, al
        out 0xF4, al                    ; QEMU exits here
.halt:  cli
        hlt
        jmp .halt

debug_string:
        lodsb
        test al, al
        jz .done
        out 0xE9, al
        jmp debug_string
.done:
        ret

; EAX as eight hexadecimal digits.
debug_hex:
        mov cx, 8
.digit:
        rol eax, 4
        mov bl, al
        and bl, 0x0F
        add bl, '0'
        cmp bl, '9'
        jbe .put
        add bl, 'A' - '9' - 1
.put:
        xchg al, bl
        out 0xE9, al
        xchg al, bl
        loop .digit
        ret

reads_text:     db "READS ", 0
dots_text:      db " DOTS ", 0
