; Boot test application: the boot code section of the test images.
; At its first instruction it records the machine state the disk loader
; handed over, then checks it and the contents of every loaded region,
; reports each failed check on port E9h, copies the text screen there and
; ends QEMU through port F4h: 0 = all checks passed, 1 = some failed.
;
; The harness assembles it once per case with a pre-included file that
; defines EXPECT_CODE_SEGMENT, EXPECT_DATA_SEGMENT, EXPECT_BUFFER_SEGMENT and
; the macro REGIONS: one "dd address, length, checksum" per region.

        bits 16
        cpu 386
        org 0
%include "debugcon.inc"

; Checks that the word (dword) at %1 holds %2; reports it as %3 otherwise.
%macro expect_word 3
        [section .data]
%%name: db %3, 0
        __?SECT?__
        movzx eax, word [%1]
        cmp eax, (%2) & 0xFFFF
        je %%ok
        mov si, %%name
        call report_failure
%%ok:
%endmacro
%macro expect_dword 3
        [section .data]
%%name: db %3, 0
        __?SECT?__
        mov eax, [%1]
        cmp eax, %2
        je %%ok
        mov si, %%name
        call report_failure
%%ok:
%endmacro


start:
        mov [cs:saved_sp], sp           ; nothing before these touches state
        mov [cs:saved_ss], ss
        mov [cs:saved_ds], ds
        mov [cs:saved_es], es
        mov [cs:saved_fs], fs
        pushf
        pop word [cs:saved_flags]
        mov [cs:saved_cs], cs
        o32 sgdt [cs:saved_gdtr]
        smsw [cs:saved_msw]
        call .here
.here:  pop word [cs:saved_ip]          ; .here when entered at offset 0
        mov sp, [cs:saved_sp]
        push cs
        pop ds

        expect_word saved_cs, EXPECT_CODE_SEGMENT, "cs"
        expect_word saved_ip, .here - start, "ip"
        expect_word saved_ds, EXPECT_DATA_SEGMENT, "ds"
        expect_word saved_ss, EXPECT_BUFFER_SEGMENT, "ss"
        expect_word saved_sp, 0x0600, "sp"
        expect_word saved_es, 0x0040, "es"
        expect_word saved_fs, 0, "fs"
        expect_word saved_gdtr, 23, "gdtr limit"
        expect_dword saved_gdtr+2, EXPECT_BUFFER_SEGMENT * 16 + 920, "gdtr base"

        mov ax, [saved_flags]
        and ax, 0x0600                  ; IF set, DF clear
        mov [scratch], ax
        expect_word scratch, 0x0200, "if df"
        mov ax, [saved_msw]
        and ax, 1
        mov [scratch], ax
        expect_word scratch, 0, "pe"

        ; Diskette motors all stopped.
        movzx ax, byte [fs:dword 0x43F]
        and al, 0x0F
        mov [scratch], ax
        expect_word scratch, 0, "motors"

        ; A20: physical 100000h and 0 are different memory. FS reaches both
        ; only with the 4 GB limit the loader left in it.
        cli
        mov eax, [fs:dword 0x100000]
        mov ebx, [fs:dword 0]
        mov ecx, eax
        not ecx
        mov [fs:dword 0], ecx
        mov edx, [fs:dword 0x100000]
        mov [fs:dword 0], ebx
        sti
        xor ax, ax
        cmp edx, ecx
        jne .a20_on
        inc ax
.a20_on:
        mov [scratch], ax
        expect_word scratch, 0, "a20"

        ; Every loaded region, by its checksum.
        mov bx, regions
.region:
        cmp bx, regions_end
        jae .regions_done
        mov esi, [bx]
        mov ecx, [bx+4]
        call checksum
        cmp eax, [bx+8]
        je .region_ok
        push eax
        mov si, region_text
        call debug_string
        mov eax, [bx]
        call debug_hex
        mov al, ' '
        out 0xE9, al
        pop eax
        call debug_hex
        mov al, 10
        out 0xE9, al
        mov byte [failed], 1
.region_ok:
        add bx, 12
        jmp .region
.regions_done:

        mov si, pass_text
        cmp byte [failed], 0
        je .report
        mov si, fail_text
.report:
        call debug_string

        ; The text screen, row by row.
        mov si, screen_text
        call debug_string
        copy_screen_to_debug_port       ; the text screen, 25 rows of 80

        mov al, [failed]
        out 0xF4, al                    ; QEMU exits here
.halt:  cli
        hlt
        jmp .halt

; checksum: ESI = address, ECX = length; EAX = the rotate-and-add sum of the
; bytes (h = rol(h, 5) + byte), read through FS.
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

; Reports a failed check: DS:SI = name, EAX = the value found.
report_failure:
        push eax
        push si
        mov si, fail_prefix
        call debug_string
        pop si
        call debug_string
        mov al, ' '
        out 0xE9, al
        pop eax
        call debug_hex
        mov al, 10
        out 0xE9, al
        mov byte [failed], 1
        ret

debug_string:
        lodsb
        test al, al
        jz .done
        out 0xE9, al
        jmp debug_string
.done:
        ret

debug_hex:
        mov cx, 8
.digit:
        rol eax, 4
        push eax
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'a' - '0' - 10
.out:
        out 0xE9, al
        pop eax
        loop .digit
        ret

        section .data follows=.text
fail_prefix:  db "FAIL ", 0
region_text:  db "FAIL region ", 0
pass_text:    db "RESULT PASS", 10, 0
fail_text:    db "RESULT FAIL", 10, 0
screen_text:  db "SCREEN", 10, 0
failed:       db 0
        align 4
regions:
        REGIONS
regions_end:
        align 16
end_of_file:

; Scratch beyond the section's file data: the loader writes nothing here.
        section .bss follows=.data
        resb 16
saved_cs:     resw 1
saved_ip:     resw 1
saved_ds:     resw 1
saved_es:     resw 1
saved_fs:     resw 1
saved_ss:     resw 1
saved_sp:     resw 1
saved_flags:  resw 1
saved_msw:    resw 1
scratch:      resw 1
saved_gdtr:   resb 6
