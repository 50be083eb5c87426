; Boot test floppy that plays a BIOS without the INT 13h extensions, then
; boots another drive through it (TARGET_DRIVE, 80h unless -DTARGET_DRIVE=1
; names the second floppy drive).
;
; It takes 1 KB off the top of base memory (0040:0013), moves itself there,
; reads sector 0 of the target drive to 0000:7C00 by CHS, hooks INT 13h and
; enters that sector with DL = the target drive. The hook:
;   - fails 41h..49h and 4Eh for every drive (CF set, AH = 01h), as a BIOS
;     without the extensions does (the caller's other flags are kept);
;   - reports each CHS read (02h) of the target drive on port E9h as a line
;     "CHS READ" and each reset (00h) of it as a line "RESET";
;   - with -DPASS_READS=n, fails every CHS read of the target drive after
;     the first n (CF set, AH = 04h, AL = 0: sector not found);
;   - with -DCHANGE_REGISTERS, returns from every call it answers or passes
;     on for the target drive (00h, 02h, 08h, and the failed extension
;     calls) with every register that the function does not answer in
;     changed: EBX, ECX, EDX, ESI, EDI, EBP, the high half of EAX, DS, ES,
;     FS and GS, and the direction flag set. 08h keeps its answer in CX and
;     DX (their high halves change) and reports itself on port E9h as a
;     line "08H CHANGED REGISTERS". No BIOS is bound to keep more.
; everything else goes to the BIOS.
; With -DMOTOR_NEVER_OFF, a hook on the timer interrupt (08h) sets the motor
; bit of drive A in the diskette motor status byte (0040:003F) again after
; the BIOS's handler: a BIOS whose motor bits never clear.

        bits 16
        cpu 386
        org 0

BASE_MEMORY_KB  equ 0x413               ; 0040:0013, u16: KB of base memory
DEBUG_PORT      equ 0xE9

%ifndef TARGET_DRIVE
%define TARGET_DRIVE 0x80
%endif
CHANGED         equ 0x5A5A              ; what a changed register holds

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
        mov dx, TARGET_DRIVE            ; head 0, the target drive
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
        mov dl, TARGET_DRIVE
        jmp 0:0x7C00

int13:
        cmp ah, 0x4E
        je .no_extensions
        cmp ah, 0x41
        jb .other
        cmp ah, 0x49
        jbe .no_extensions
.other:
        cmp dl, TARGET_DRIVE
        jne .bios
%ifdef CHANGE_REGISTERS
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
%ifdef CHANGE_REGISTERS
        jmp .by_bios
%endif
.bios:
        jmp far [cs:old_int13]
.reset:
        push si
        mov si, reset_text
        call report
        pop si
%ifdef CHANGE_REGISTERS
.by_bios:
        pushf
        call far [cs:old_int13]         ; the BIOS's answer in AX and CF
        jmp .answer
%else
        jmp .bios
%endif
.read_fails:
        mov ax, 0x0400                  ; sector not found, nothing read
        jmp .failed
.no_extensions:
        mov ah, 0x01                    ; invalid function
.failed:
        stc
%ifndef CHANGE_REGISTERS
        push bp
        mov bp, sp
        or byte [bp+6], 1               ; CF in the caller's flags; IF stays the caller's
        pop bp
        iret
%else
; The answer in AX and CF goes back in the caller's flags (IF stays the
; caller's); every other register changes.
.answer:
        call put_carry
        call change_registers
        iret

.geometry:
        pushf
        call far [cs:old_int13]         ; the BIOS's answer in AH, CX, DX, CF
        call put_carry
        mov si, changed_text
        call report
        push cx
        push dx
        call change_registers
        pop dx
        pop cx
        iret

; put_carry: CF into the flags of the interrupted caller, with the
; direction flag set. The caller's frame lies past this call's return.
put_carry:
        push bp
        mov bp, sp                      ; [bp+8]: the caller's flags
        jc .set
        and byte [bp+8], 0xFE
        jmp .direction
.set:
        or byte [bp+8], 1
.direction:
        or byte [bp+9], 0x04
        pop bp
        ret

; change_registers: all but AX and the stack.
change_registers:
        ror eax, 16
        mov ax, CHANGED
        ror eax, 16
        mov ebx, CHANGED * 0x10001
        mov ecx, ebx
        mov edx, ebx
        mov esi, ebx
        mov edi, ebx
        mov ebp, ebx
        mov ds, bx
        mov es, bx
        mov fs, bx
        mov gs, bx
        ret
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
failed_text:    db "NO TARGET DISK", 10, 0
%ifdef CHANGE_REGISTERS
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
