; The boot MBR that "vorlaken --mbr" writes: the 440 bytes of code in front
; of a disk's signature and partition table, which the installer keeps.
;
; The BIOS loads sector 0 to 0000:7C00 and enters it with DL = the drive.
; The code moves itself to 0000:0600, finds the first partition marked
; active, reads that partition's first sector to 0000:7C00 (by the INT 13h
; extended read when the BIOS reports it, by cylinder, head and sector
; otherwise), checks its 55h AAh signature and enters it at 0000:7C00 with
; DL = the drive and DS:SI at the partition's table entry, as boot sectors
; expect. Every failure prints a short message and stops.

        bits 16
        cpu 386

MBR_LENGTH      equ 440                 ; code and data; the disk's own bytes follow
RUN_AT          equ 0x0600              ; where the code runs once it has moved
LOAD_AT         equ 0x7C00              ; where the BIOS puts a boot sector
TABLE_AT        equ 446                 ; the partition table, four entries
ENTRY_LENGTH    equ 16
ENTRY_STATUS    equ 0                   ; u8: 80h active
ENTRY_FIRST_LBA equ 8                   ; u32: the partition's first sector
SIGNATURE_AT    equ 510                 ; 55h AAh of the sector read
READ_TRIES      equ 4                   ; reads of the sector before giving up

        org RUN_AT

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, LOAD_AT
        mov ds, ax
        mov es, ax
        sti
        cld
        ; Out of the way: the partition's boot sector goes where this one is.
        mov si, LOAD_AT
        mov di, RUN_AT
        mov cx, 256
        rep movsw
        jmp 0:moved

moved:
        ; Some BIOSes enter with a DL that lacks the hard-disk bit.
        test dl, dl
        js .drive_known
        mov dl, 0x80
.drive_known:
        mov [drive], dl

        ; The first entry marked active.
        mov bp, RUN_AT + TABLE_AT
        mov cx, 4
.scan:
        test byte [bp + ENTRY_STATUS], 0x80
        jnz found
        add bp, ENTRY_LENGTH
        loop .scan
        mov si, no_active_message
        jmp stop

found:
        mov [entry], bp                 ; a BIOS call may not keep BP
        mov eax, [bp + ENTRY_FIRST_LBA]
        mov [packet_lba], eax

        ; Extended reads only when the BIOS says it has them (41h: BX comes
        ; back as AA55h and CX bit 0 reports the packet functions).
        mov ah, 0x41
        mov bx, 0x55AA
        mov dl, [drive]
        push ds
        push es
        int 0x13                        ; answers in BX and CX
        pop es
        pop ds
        cld
        jc chs_address
        cmp bx, 0xAA55
        jne chs_address
        test cl, 1
        jz chs_address
        mov byte [use_packet], 1
        jmp read

chs_address:
        ; Geometry of the drive as the BIOS addresses it (08h): CL bits 0..5
        ; = sectors per track, DH = highest head.
        ; Some BIOSes return from it with DS, ES or the direction flag changed.
        mov ah, 0x08
        mov dl, [drive]
        push ds
        push es
        int 0x13
        pop es
        pop ds
        cld
        jc read_failed
        movzx ecx, cl
        and cl, 0x3F
        jz read_failed
        movzx ebx, dh
        inc bx                          ; heads
        mov eax, [packet_lba]
        xor edx, edx
        div ecx                         ; EAX = track, DX = sector in track
        inc dx
        mov [chs_sector], dl
        xor edx, edx
        div ebx                         ; EAX = cylinder, DX = head
        cmp eax, 1023
        ja read_failed                  ; beyond what CHS reaches
        mov [chs_head], dl
        mov [chs_cylinder], ax

read:
        mov di, READ_TRIES
.try:
        mov dl, [drive]
        cmp byte [use_packet], 0
        je .by_chs
        mov si, packet
        mov ah, 0x42
        call bios_disk
        jnc loaded
        jmp .again
.by_chs:
        mov ax, [chs_cylinder]
        mov ch, al                      ; cylinder bits 0..7
        shl ah, 6                       ; cylinder bits 8..9 to CL bits 6..7
        mov cl, [chs_sector]
        or cl, ah
        mov dh, [chs_head]
        mov bx, LOAD_AT                 ; ES:BX = 0000:7C00
        mov ax, 0x0201
        call bios_disk
        jnc loaded
.again:
        xor ah, ah                      ; reset the disk system, then try again
        mov dl, [drive]
        call bios_disk
        dec di
        jnz .try
read_failed:
        mov si, read_error_message
        jmp stop

loaded:
        cmp word [LOAD_AT + SIGNATURE_AT], 0xAA55
        je enter
        mov si, not_bootable_message
        jmp stop
enter:
        mov si, [entry]                 ; DS:SI = the partition's entry
        mov dl, [drive]
        jmp 0:LOAD_AT

; Prints the NUL-terminated message at DS:SI and waits for a reset.
stop:
        lodsb
        test al, al
        jz .halt
        mov ah, 0x0E
        mov bx, 0x0007                  ; page 0, grey
        pusha                           ; some video BIOSes change SI, DS or the
        push ds                         ; direction flag
        int 0x10
        pop ds
        popa
        cld
        jmp stop
.halt:
        hlt
        jmp .halt

; INT 13h that keeps every general register, DS and ES, and clears the
; direction flag; only the BIOS's carry flag comes back. BIOSes need not keep
; a register the function does not answer in, and some do not.
bios_disk:
        pusha
        push ds
        push es
        int 0x13
        pop es
        pop ds
        popa
        cld
        ret

no_active_message:      db "No active partition", 13, 10, 0
read_error_message:     db "Disk read error", 13, 10, 0
not_bootable_message:   db "Partition has no boot sector", 13, 10, 0

; The disk address packet of the extended read: one sector to 0000:7C00.
packet:                 db 16, 0
                        dw 1
                        dw LOAD_AT, 0
packet_lba:             dd 0, 0
drive:                  db 0
entry:                  dw 0
use_packet:             db 0
chs_sector:             db 0
chs_head:               db 0
chs_cylinder:           dw 0

%if ($-$$) > MBR_LENGTH
%error "the boot MBR overflows its 440 bytes by" %eval(($-$$)-MBR_LENGTH) "bytes"
%endif
        times MBR_LENGTH-($-$$) db 0
