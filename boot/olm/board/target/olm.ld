/* Layout of the device image: linked and run at 0x88010000, vectors at 0,
 * the version tag at 0x40, 0xDEADBEEF at 0x4C, the reset code at 0x50;
 * zero-initialised data up to 0x882540E8 with the 16 KiB stack topped at
 * 0x882500E8 inside it. */
ENTRY(_start)

OLM_BASE = 0x88010000;
OLM_BSS_END = 0x882540E8;
OLM_STACK_TOP = 0x882500E8;
OLM_STACK_SIZE = 0x4000;
/* The reporters print through printf, whose buffer alone is 1 KiB. */
OLM_EXCEPTION_STACK = 0x1000;

SECTIONS
{
    . = OLM_BASE;
    .text : {
        KEEP(*(.vectors))
        . = 0x40;
        KEEP(*(.olm_tag))
        KEEP(*(.olm_marker))
        ASSERT(ABSOLUTE(.) == OLM_BASE + 0x50, "reset code must start at offset 0x50");
        KEEP(*(.reset))
        KEEP(*(.text.kernel_call))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Code that rewrites itself: writable. Padded to a cache line: the
     * zero-initialised data right after it hold the DMA buffers, which start
     * on lines. */
    .ramcode : { KEEP(*(.ramcode)) . = ALIGN(64); }
    . = ALIGN(4);
    __image_end = .;

    .init_array : { *(.init_array .init_array.*) }
    ASSERT(SIZEOF(.init_array) == 0, "no static constructors: nothing runs them")

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_objects_end = .;
    }
    .stack (OLM_STACK_TOP - OLM_STACK_SIZE) (NOLOAD) : {
        __stack_bottom = .;
        __exception_stack_top = . + OLM_EXCEPTION_STACK;
        . += OLM_STACK_SIZE;
        __stack_top = .;
    }
    .bss_tail OLM_STACK_TOP (NOLOAD) : {
        . += OLM_BSS_END - OLM_STACK_TOP;
        __bss_end = .;
    }
    ASSERT(__bss_objects_end <= __stack_bottom, "zero-initialised data runs into the stack")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
