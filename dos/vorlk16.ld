/* Layout of the DOS program (VORLK16.EXE), written as a flat binary that
 * carries its own MZ header. Small model: the code is one segment, and the
 * data, the heap and the stack share a second, 64 KiB segment, so that the
 * compiler's near pointers are offsets in DS = ES = SS while CS runs the
 * code. Nothing needs relocating: the program finds its data segment in SS,
 * which DOS sets from the header.
 *
 *   file:   [MZ header 64][code][pad to 16][data]
 *   memory: CS -> code, SS = DS = ES -> data, heap, stack (top at FFFCh)
 */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

HEADER_SIZE = 64;
STACK_SIZE = 8192;
/* The smallest heap the program can work with: two sector buffers, the
 * application header, the loader, and at least one copy buffer. */
HEAP_MIN = 8192;

SECTIONS
{
    .header 0 : AT(0)
    {
        SHORT(0x5A4D)                                  /* "MZ" */
        SHORT(FILE_SIZE % 512)                         /* bytes in the last page */
        SHORT((FILE_SIZE + 511) / 512)                 /* pages, the last one included */
        SHORT(0)                                       /* relocations */
        SHORT(HEADER_SIZE / 16)                        /* header paragraphs */
        SHORT(EXTRA_PARAGRAPHS)                        /* minimum memory beyond the image */
        SHORT(EXTRA_PARAGRAPHS)                        /* maximum: no more than that */
        SHORT(DATA_PARAGRAPH)                          /* SS, from the load segment */
        SHORT(0xFFFC)                                  /* SP */
        SHORT(0)                                       /* checksum */
        SHORT(_start)                                  /* IP */
        SHORT(0)                                       /* CS, from the load segment */
        SHORT(HEADER_SIZE)                             /* relocation table offset */
        SHORT(0)                                       /* overlay number */
        . = HEADER_SIZE;
    }

    .text 0 : AT(HEADER_SIZE)
    {
        *(.text.start)
        *(.text .text.*)
    }
    CODE_END = HEADER_SIZE + SIZEOF(.text);
    DATA_FILE_OFFSET = ALIGN(CODE_END, 16);
    DATA_PARAGRAPH = (DATA_FILE_OFFSET - HEADER_SIZE) / 16;

    /* Offset 0 of the data segment holds nothing, so that no object has
     * the address of a null pointer. */
    .data 0 : AT(DATA_FILE_OFFSET)
    {
        LONG(0) LONG(0) LONG(0) LONG(0)
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(2);
    }
    FILE_SIZE = DATA_FILE_OFFSET + SIZEOF(.data);

    .bss (NOLOAD) : AT(FILE_SIZE)
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(2);
        __bss_end = .;
    }
    __stack_limit = 0x10000 - STACK_SIZE;

    /* Memory DOS must give beyond the file's load module: the rest of the
     * 64 KiB data segment. */
    EXTRA_PARAGRAPHS = DATA_PARAGRAPH + 0x1000 - (FILE_SIZE - HEADER_SIZE + 15) / 16;

    .unwanted (NOLOAD) : { *(.init_array* .ctors* .fini_array* .dtors* .eh_frame* .got* .plt*) }

    /DISCARD/ : { *(.comment) *(.note*) *(.gnu*) }
}

ASSERT(SIZEOF(.unwanted) == 0, "the DOS program has no constructors, unwind tables or GOT")
ASSERT(SIZEOF(.text) <= 0x10000, "code does not fit its 64 KiB segment")
ASSERT(__bss_end + HEAP_MIN <= __stack_limit, "data leave too little heap in the 64 KiB data segment")
ASSERT(_start == 0, "the entry must open the code segment")
