; Placeholder disk loader: the layout only, no code yet.
        bits 16
        org 0
        db 0xE9, 0x6D, 0x01
oem_name: db "Tarvelo "
        times 480-($-$$) db 0
        times 510-($-$$) db 0
        dw 0xAA55
        times 944-($-$$) db 0
