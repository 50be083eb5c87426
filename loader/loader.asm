; The Vorlaken disk loader, one flat image of 944 bytes:
;   0..511    the boot sector stage, which the installer writes to sector 0
;             of the volume (with the volume's BIOS parameter block and the
;             boot parameters filled in);
;   512..943  stage 2, the first sector of the boot image file: 408 bytes of
;             code and the 24-byte descriptor table.
; Every block sits at a fixed offset: the installer, stage 2 and the jump
; vector rely on them, so the assembler refuses a build whose layout drifts.

        bits 16
        cpu 386
        org 0

%include "layout.inc"

; Refuses the build unless the next byte lands at offset %1 (%2 names it).
%macro starts_at 2
%if ($-$$) != %1
%error %2 "must start at offset" %eval(%1) "but starts at" %eval($-$$)
%endif
%endmacro

; Fills with zeros up to offset %1; refuses a block %2 that ran past it.
%macro zero_fill_to 2
%if ($-$$) > %1
%error %2 "overflows offset" %eval(%1) "by" %eval(($-$$)-%1) "bytes"
%endif
        times %1-($-$$) db 0
%endmacro

; Refuses the build unless label %1 sits at offset %2.
%macro label_at 2
%if (%1-$$) != %2
%error "label" %str(%1) "must be at offset" %2 "but is at" %eval(%1-$$)
%endif
%endmacro

; The banner line of the start message; the message's length is fixed.
%define BANNER "Vorlaken disk loader 1.0  -  boots a Quvantel-32 application from FAT"
%strlen BANNER_LENGTH BANNER
%if BANNER_LENGTH != 69
%error "the banner line must be 69 characters, it is" BANNER_LENGTH
%endif

STACK_TOP          equ 0x0600       ; B:0400..B:05FF, SP starts here
TRANSFER_PARAS     equ 0x60         ; stage 2's reads land at segment B + 60h
STAGE2_PARAS       equ 0x20         ; stage 2 lands at segment B + 20h = B:0200
CHS_RETRIES        equ 5            ; tries of a failing CHS read, a reset between two
DATA_SELECTOR      equ 0x10         ; flat 4 GB data descriptor
BIOS_DATA_SEGMENT  equ 0x0040
MOTOR_SHUTOFF      equ 0x40         ; 0040:0040, ticks until the motors go off
MOTOR_STATUS       equ 0x3F         ; 0040:003F, bits 0..3: motors running

; SectionEntry fields (the AppHeader's table and header_section).
SECTION_FLAGS      equ 0
SECTION_FILE_SIZE  equ 4
SECTION_ADDRESS    equ 12
SECTION_PRESENT    equ 0x20
APP_SECTION_COUNT  equ 3            ; u8 in the AppHeader
APP_SECTION_TABLE  equ 60

; ===========================================================================
; Boot sector stage. The BIOS loads it to physical 7C00h; it moves itself to
; B:0000 (B = disk_buffer_segment), reads stage 2 to B:0200 and enters it.
; ===========================================================================
boot_sector:
        jmp near entry                  ; E9h 6Dh 01h, always the near form
        starts_at OEM_NAME_OFFSET, "oem_name"
oem_name:
        db "Tarvelo "

; BIOS parameter block: zero in the image, the volume's own on disk. The
; loader reads only the CHS geometry, and only when it reads by CHS.
        starts_at BPB_FIRST, "the BIOS parameter block"
bytes_per_sector        equ 11          ; u16
sectors_per_cluster     equ 13          ; u8
reserved_sectors        equ 14          ; u16
fat_count               equ 16          ; u8
root_entries            equ 17          ; u16
total_sectors_16        equ 19          ; u16
media_descriptor        equ 21          ; u8
fat_size_16             equ 22          ; u16
sectors_per_track       equ 24          ; u16, read by the CHS path; for a hard
                                        ; disk the BIOS's value replaces it in memory
head_count              equ 26          ; u16, the same
hidden_sectors          equ 28          ; u32
total_sectors_32        equ 32          ; u32
; FAT32 extension; on FAT12/16 the old boot code's first bytes lie here.
fat_size_32             equ 36          ; u32
fat32_flags             equ 40          ; u16
fat32_version           equ 42          ; u16
root_cluster            equ 44          ; u32
fs_info_sector          equ 48          ; u16
backup_boot_sector      equ 50          ; u16
fat32_reserved          equ 52          ; 12 bytes
drive_number            equ 64          ; u8
nt_reserved             equ 65          ; u8
extended_signature      equ 66          ; u8
volume_serial           equ 67          ; u32
volume_label            equ 71          ; 11 bytes
filesystem_type         equ 82          ; 8 bytes
        zero_fill_to BPB_END, "the BIOS parameter block"

; --- print_char: AL = character, written by BIOS teletype on page 0. -------
; Keeps every general register, DS and ES, and returns with the direction
; flag clear: some video BIOSes change BP, DS or the flag, and the callers
; keep their string pointer, their count and the packet's zero in registers.
; It shares bios_disk's frame and leaves through bios_restore.
        starts_at 90, "print_char"
print_char:
        pusha
        push ds
        push es
        mov ah, 0x0E
        xor bx, bx                      ; BH = page 0, BL = colour 0
        int 0x10
        jmp bios_restore
.return:
        ret                             ; print_string ends here
        zero_fill_to 103, "print_char"

; --- print_string: DS:SI = NUL-terminated string; leaves SI past the NUL. ---
        starts_at 103, "print_string"
print_string:
        lodsb
        test al, al
        jz print_char.return            ; print_char's ret serves both
        call print_char
        jmp print_string

; --- read_stage2: the boot sector stage's one-sector read, LBA in ES:AX. BP
; is set here, after INT 13h 08h, which some BIOSes return with BP changed.
        starts_at 113, "read_stage2"
read_stage2:
        mov bp, 1

; --- read_from_es_ax: bios_read_sectors with the LBA in ES:AX (the high word
; in ES, as LES loads it). ----------------------------------------------------
        starts_at 116, "read_from_es_ax"
read_from_es_ax:
        mov dx, es                      ; DX:AX = LBA, and on into bios_read_sectors

; --- bios_read_sectors ------------------------------------------------------
; In:  DX:AX = LBA, BP = count (1..127), DS = SS = B.
; Out: DX:AX = LBA + count, the sectors at disk_buffer_segment:0000 onward,
;      ES = disk_buffer_segment, the direction flag clear. BX, CX, SI, DI, BP
;      are not kept.
; Prints one "." per call. Drives from 80h up try the extended read first;
; whatever fails there is read again by CHS, one track piece at a time, in
; the geometry of sectors_per_track and head_count of the moved copy (for a
; hard disk, the BIOS's). A piece that fails is tried again one sector
; shorter (a piece across a 64 KB DMA boundary fails, error 09h, until it
; fits); a single sector that fails is tried CHS_RETRIES times, with a reset
; between two tries. A sector that still fails, or a position that CHS
; cannot address, ends the boot with "error" on the screen. Every disk call
; goes through bios_disk, which keeps the registers this relies on.
        starts_at 118, "bios_read_sectors"
bios_read_sectors:
        xor bx, bx
        push bp                         ; the count: the BIOS may rewrite the packet's
        ; The disk address packet, built downward; it also keeps DX:AX.
        push bx                         ; LBA bits 48..63
        push bx                         ; LBA bits 32..47
        push dx
        push ax
        mov al, '.'
        call print_char
        mov es, [disk_buffer_segment]
        push es                         ; buffer segment
        push bx                         ; buffer offset 0
        push bp                         ; sectors
        push byte 0x10                  ; packet size 16, reserved byte 0
        mov si, sp                      ; DS:SI = the packet (DS = SS)
        mov dx, [bios_drive]            ; DL = drive
        mov ah, 0x42                    ; extended read; AL is not one of its inputs
        test dl, dl
        stc                             ; a BIOS without extensions may leave CF alone
        jns .packet_done                ; floppy: CF is set, read by CHS
        call bios_disk
.packet_done:
        ; POPA takes the packet off: BX = LBA low, DX = LBA high, AX = 0, and
        ; SI = the packet's count, which is the count when the read worked.
        popa
        xchg ax, bx                     ; DX:AX = LBA, BX = buffer offset 0
        pop bp
        jnc .advance

; CHS: DX:AX = LBA of this piece, BP = sectors still to read, ES:BX = where.
.chs_piece:
        push dx
        push ax
        mov cx, [sectors_per_track]
        cmp dx, cx                      ; track index beyond 16 bits, or no
        jae .give_up                    ; sectors per track: DIV would fault
        div cx                          ; AX = track index, DX = sector in track
        sub cx, dx                      ; sectors left on this track
        cmp cx, bp
        jb .piece_ends_track
        mov cx, bp
.piece_ends_track:
        mov si, cx                      ; SI = n, this piece's sectors
        mov di, dx                      ; DI = sector in track, 0-based
        xor dx, dx
        mov cx, [head_count]
        jcxz .give_up
        div cx                          ; AX = cylinder, DX = head
        mov dh, dl
        mov dl, [bios_drive]            ; DH = head, DL = drive, for every try
        xchg al, ah                     ; AH = cylinder bits 0..7
        ror al, 2                       ; AL bits 6..7 = cylinder bits 8..9;
        test al, 0x3F                   ; any higher bit lands in bits 0..5:
        jnz .give_up                    ; cylinder beyond 10 bits
        or ax, di
        inc ax                          ; sectors count from 1 (at most 63, so no carry)
        xchg cx, ax
        mov di, CHS_RETRIES
.chs_read:
        mov ax, si
        mov ah, 0x02
        call bios_disk
        jnc .piece_read
        dec si                          ; one sector shorter
        jnz .chs_read
        inc si                          ; a single sector: again, after a reset
        dec di
        jz .give_up
        cbw                             ; AH = 0 (AL = n <= 127): reset, DL = drive
        call bios_disk
        jmp .chs_read
.give_up:
        mov si, disk_error_message
        call print_string
.halt:  hlt                             ; stop for good; interrupts stay on, so
        jmp .halt                       ; Ctrl-Alt-Del and the motor timer work
.piece_read:
        pop ax
        pop dx
.advance:
        add ax, si
        adc dx, byte 0
        sub bp, si
        jnz next_piece                  ; in stage 2: only its requests have more pieces
        ret

; --- bios_disk: INT 13h with AX, CX, DX, ES:BX, DS:SI as the function takes
; them. Returns the BIOS's carry flag and nothing else: every general
; register, DS and ES come back as they went in, and the direction flag
; clear. BIOSes are not bound to keep any register that a function does not
; answer in, and some change BP, SI, DI, DS or ES, or set the flag.
bios_disk:
        pusha
        push ds
        push es
        int 0x13
        jmp bios_restore

; Shown when a read cannot be done. Its NUL is the first byte of the
; jump vector slot, which stays zero.
        zero_fill_to 276-7, "bios_read_sectors"
disk_error_message:
        db 13, 10, "error"

; --- Four zero bytes: the far pointer slot of the layout. The entry code
; enters the moved copy with RETF and leaves them alone; the first is the NUL
; of disk_error_message.
        starts_at 276, "the jump vector slot"
jump_vector:
        dw 0, 0

; --- Start message. ----------------------------------------------------------
        starts_at START_MESSAGE_OFFSET, "the start message"
start_message:
        db 13, BANNER, 10, 13, "loading program", 0
        starts_at START_MESSAGE_OFFSET + START_MESSAGE_LENGTH, "the entry code"

; --- Entry from the BIOS, at 0000:7C00 or at 07C0:0000. ----------------------
        starts_at ENTRY_OFFSET, "the entry code"
entry:
        cli                             ; no interrupt until SS:SP is in segment B
        cld
        call .where_am_i
.where_am_i:
        label_at .where_am_i, 373
        pop si                          ; SI = 7C00h or 0, plus 373
        push cs
        pop ds                          ; DS = CS until the move
        mov ax, [si+disk_buffer_segment-.where_am_i]
        mov es, ax
        mov ss, ax
        mov sp, STACK_TOP               ; right after SS: nothing comes in between
        sub si, .where_am_i             ; SI = 7C00h or 0: our offset within CS
        xor di, di
        mov cx, 256
        rep movsw                       ; the whole sector to B:0000
        mov ds, ax
        mov bx, bios_drive              ; for the code after the jump
        push ax
        push word moved
        sti                             ; takes effect after the RETF
        retf                            ; on at B:moved, in the copy, DS = B

; --- bios_restore: the end of bios_disk and print_char. Takes their frame off
; the stack and clears the direction flag; CF is the BIOS's.
bios_restore:
        pop es
        pop ds
        popa
        cld
        ret
        zero_fill_to 0x19F, "bios_restore"
moved:
        label_at moved, 0x19F
        cmp byte [bx], 0xFF
        jne .drive_known
        mov [bx], dl                    ; FFh: the drive the BIOS booted from
.drive_known:
        ; A hard disk is read by CHS in the geometry the BIOS addresses it
        ; with (08h), not the one the volume was formatted for; where 08h
        ; fails, the volume's stays. Only this copy of the sector changes.
        ; A diskette keeps its own: 08h gives the drive's largest format.
        mov dl, [bx]
        test dl, dl
        jns .geometry_known
        mov ah, 0x08
        int 0x13
        ; Some BIOSes return from 08h with registers changed that it does
        ; not answer in: BP, DS, even the direction flag. Nothing but SS:SP
        ; is taken from before the call; the stage 2 count is set afterwards.
        push ss
        pop ds                          ; DS = SS = B; flags untouched
        cld
        jc .geometry_known
        and cx, 0x3F                    ; CL bits 0..5: sectors per track
        jz .geometry_known
        xchg ax, cx
        mov [sectors_per_track], ax
        mov al, dh                      ; the highest head; AH is 0
        inc ax
        mov [head_count], ax
.geometry_known:
        mov si, start_message
        call print_string
        ; print_string leaves SI just past the message's NUL, at the entry code.
        add word [si+DISK_BUFFER_SEGMENT_OFFSET-ENTRY_OFFSET], STAGE2_PARAS
%if ENTRY_OFFSET != START_MESSAGE_OFFSET + START_MESSAGE_LENGTH
%error "the entry code must follow the start message"
%endif
        les ax, [si+IMAGE_START_SECTOR_OFFSET-ENTRY_OFFSET]
        call read_stage2                ; stage 2, to B:0200
        jmp stage2                      ; with DX:AX = image_start_sector + 1

        zero_fill_to 470, "the entry code"
        zero_fill_to BOOT_PARAMS_OFFSET, "the zeros after the entry code"

; --- BootParams: filled by the installer. -------------------------------------
        starts_at BOOT_PARAMS_OFFSET, "BootParams"
image_start_sector:     dd 0            ; LBA of the boot image file's sector 0
disk_buffer_segment:    dw 0            ; B; at boot: B + 20h, then B + 60h
disk_buffer_sectors:    dw 0            ; at boot: lowered by the loader's 3
bios_drive:             db 0            ; FFh = use DL from the BIOS
chs_head:               db 0            ; head of the current CHS read
boot_data_segment:      dw 0
boot_code_segment:      dw 0
header_section:                         ; copy of the header's SectionEntry
header_section_flags:   db 0
header_section_link:    db 0
                        dw 0
header_section_file_size: dd 0
header_section_mem_size:  dd 0
header_section_address:   dd 0
        label_at image_start_sector, IMAGE_START_SECTOR_OFFSET
        label_at disk_buffer_segment, DISK_BUFFER_SEGMENT_OFFSET
        label_at disk_buffer_sectors, DISK_BUFFER_SECTORS_OFFSET
        label_at bios_drive, BIOS_DRIVE_OFFSET
        label_at chs_head, CHS_HEAD_OFFSET
        label_at boot_data_segment, BOOT_DATA_SEGMENT_OFFSET
        label_at boot_code_segment, BOOT_CODE_SEGMENT_OFFSET
        label_at header_section, HEADER_SECTION_OFFSET
%if ((bios_drive-$$) >> 8) != ((start_message-$$) >> 8)
%error "bios_drive and start_message must share their high byte"
%endif
        starts_at BOOT_PARAMS_OFFSET + BOOT_PARAMS_LENGTH, "the boot signature"
        starts_at BOOT_SIGNATURE_OFFSET, "the boot signature"
        db 0x55, 0xAA

; ===========================================================================
; Stage 2, at B:0200. CS = DS = SS = B, SP = 0600h, DX:AX = the LBA of the
; boot image file's sector 1; disk_buffer_segment = B + 20h.
; ===========================================================================
%include "stage2.inc"
