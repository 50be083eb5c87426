; Boot test floppy that plays a BIOS without the INT 13h extensions, then
; boots hard disk 80h through it.
;
; It takes 1 KB off the top of base memory (0040:0013), moves itself there,
; reads sector 0 of drive 80h to 0000:7C00 by CHS, hooks INT 13h and enters
; that sector with DL = 80h. The hook:
;   - fails 41h..49h and 4Eh for every drive (CF set, AH = 01h), as a BIOS
;     without the extensions does (the caller's other flags are kept);
;   - reports each CHS read (02h) of drive 80h on port E9h as a line
;     "CHS READ" and each reset (00h) of drive 80h as a line "RESET";
;   - with -DPASS_READS=n, fails every CHS read of drive 80h after the first
;     n (CF set, AH = 04h, AL = 0: sector not found);
;   - with -DCHANGE_REGISTERS_IN_08, answers 08h for drive 80h as the BIOS
;     does, then returns with BP, BX, SI, DI, DS and ES changed and the
;     direction flag set, as some BIOSes do, and reports it on port E9h as a
;     line "08H CHANGED REGISTERS";
; everything else goes to the BIOS.
; With -DMOTOR_NEVER_OFF, a hook on the timer interrupt (08h) sets the motor
; bit of drive A in the diskette motor status byte (0040:003F) again after
; the BIOS's handler: a BIOS whose motor bits never clear.

        bits 16
        cpu 386
        org 0

BASE_MEMORY_KB  equ 0x413               ; 0040:0013, u16: KB of base memory
DEBUG_PORT      equ 0xE9

%ifndef PASS_READS
%define PASS_READS 0xFFFF               ; no read fails
%endif

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        sti
        cld
        dec word [BASE_MEMORY_KB]
        mov ax, [BASE_MEMORY_KB]
        shl ax, 6                       ; KB to paragraphs: the segment of the KB taken
        mov es, ax
        mov si, 0x7C00
        xor di, di
        mov cx, 256
        rep movsw
        push es
        push word moved
        retf

moved:
        xor ax, ax
        mov es, ax
        mov bx, 0x7C00                  ; ES:BX = 0000:7C00
        mov di, 4                       ; tries
.read:
        mov ax, 0x0201                  ; one sector
        mov cx, 0x0001                  ; cylinder 0, sector 1
        mov dx, 0x0080                  ; head 0, drive 80h
        int 0x13
        jnc .hook
        xor ax, ax
        int 0x13
        dec di
        jnz .read
        mov si, failed_text
        call report
        cli
        hlt

.hook:
        cli
        mov eax, [es:0x13 * 4]
        mov [cs:old_int13], eax
        mov word [es:0x13 * 4], int13
        mov [es:0x13 * 4 + 2], cs
%ifdef MOTOR_NEVER_OFF
        mov eax, [es:0x08 * 4]
        mov [cs:old_int08], eax
        mov word [es:0x08 * 4], int08
        mov [es:0x08 * 4 + 2], cs
        or byte [es:0x43F], 1           ; running from now on, whether a tick came or not
%endif
        sti
        xor ax, ax
        mov ds, ax
        mov dl, 0x80
        jmp 0:0x7C00

int13:
        cmp ah, 0x4E
        je .no_extensions
        cmp ah, 0x41
        jb .other
        cmp ah, 0x49
        jbe .no_extensions
.other:
        cmp dl, 0x80
        jne .bios
%ifdef CHANGE_REGISTERS_IN_08
        cmp ah, 0x08
        je .geometry
%endif
        test ah, ah
        jz .reset
        cmp ah, 0x02
        jne .bios
        push si
        mov si, read_text
        call report
        pop si
        cmp word [cs:reads_left], 0
        je .read_fails
        dec word [cs:reads_left]
.bios:
        jmp far [cs:old_int13]
.reset:
        push si
        mov si, reset_text
        call report
        pop si
        jmp .bios
.read_fails:
        mov ax, 0x0400                  ; sector not found, nothing read
        jmp .failed
.no_extensions:
        mov ah, 0x01                    ; invalid function
.failed:
        push bp
        mov bp, sp
        or byte [bp+6], 1               ; CF in the caller's flags; IF stays the caller's
        pop bp
        iret

%ifdef CHANGE_REGISTERS_IN_08
.geometry:
        pushf
        call far [cs:old_int13]         ; the BIOS's answer in AH, CX, DX, CF
        push bp
        mov bp, sp                      ; [bp+6]: the caller's flags
        jc .geometry_failed
        and byte [bp+6], 0xFE           ; its CF from the BIOS's answer
        jmp .set_direction
.geometry_failed:
        or byte [bp+6], 1
.set_direction:
        or byte [bp+7], 0x04            ; and the direction flag set
        pop bp
        mov si, changed_text
        call report
        mov bp, 0x5A5A
        mov bx, bp
        mov si, bp
        mov di, bp
        mov ds, bp
        mov es, bp
        iret
%endif

%ifdef MOTOR_NEVER_OFF
int08:
        pushf
        call far [cs:old_int08]
        push ds
        push byte 0x40
        pop ds
        or byte [0x3F], 1               ; drive A's motor "running"
        pop ds
        iret
%endif

; report: CS:SI = NUL-terminated text, to port E9h. Keeps every register but SI.
report:
        push ax
.next:
        mov al, [cs:si]
        inc si
        test al, al
        jz .done
        out DEBUG_PORT, al
        jmp .next
.done:
        pop ax
        ret

read_text:      db "CHS READ", 10, 0
reset_text:     db "RESET", 10, 0
failed_text:    db "NO DISK 80H", 10, 0
%ifdef CHANGE_REGISTERS_IN_08
changed_text:   db "08H CHANGED REGISTERS", 10, 0
%endif
reads_left:     dw PASS_READS
old_int13:      dd 0
%ifdef MOTOR_NEVER_OFF
old_int08:      dd 0
%endif

%if ($-$$) > 510
%error "the floppy's boot sector overflows by" %eval(($-$$)-510) "bytes"
%endif
        times 510-($-$$) db 0
        db 0x55, 0xAA
