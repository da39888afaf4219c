/* Vector table, reset entry, exception stubs and the kernel trampoline of
 * the device image. The image is linked for 0x88010000; every branch here
 * is relative. */

    .syntax unified
    .arm

    .equ MODE_SVC, 0x13
    .equ MODE_ABT, 0x17
    .equ MODE_UND, 0x1B
    .equ MODE_SYS, 0x1F
    .equ PSR_IF, 0xC0

    .section .vectors, "ax"
    .global _start
_start:
    b reset_entry           /* reset */
    b undef_stub            /* undefined instruction */
    b reset_entry           /* SWI */
    b prefetch_abort_stub   /* prefetch abort */
    b data_abort_stub       /* data abort */
    b reset_entry           /* reserved */
    b reset_entry           /* IRQ */
    b reset_entry           /* FIQ */

    /* The version tag follows at 0x40 (.olm_tag), then this word. */
    .section .olm_marker, "a"
    .word 0xDEADBEEF

    .section .reset, "ax"
    .global reset_entry
reset_entry:
    /* Supervisor mode, IRQ and FIQ masked. */
    mrs r0, cpsr
    bic r0, r0, #0x1F
    orr r0, r0, #(MODE_SVC | PSR_IF)
    msr cpsr_c, r0

    /* TLB, instruction cache and branch predictor invalidated. */
    mov r0, #0
    mcr p15, 0, r0, c8, c7, 0
    mcr p15, 0, r0, c7, c5, 0
    mcr p15, 0, r0, c7, c5, 6
    dsb
    isb

    /* SCTLR: MMU, alignment check, data cache and high vectors off; then
     * alignment check, branch prediction and instruction cache on. */
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #0x00002000     /* V */
    bic r0, r0, #0x00000007     /* C, A, M */
    orr r0, r0, #0x00000002     /* A */
    orr r0, r0, #0x00000800     /* Z */
    orr r0, r0, #0x00001000     /* I */
    mcr p15, 0, r0, c1, c0, 0

    mov r0, #0
    mcr p15, 0, r0, c7, c5, 0
    dsb
    isb
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #0x00002000
    mcr p15, 0, r0, c1, c0, 0
    mov r0, #0
    mcr p15, 0, r0, c7, c5, 0
    dsb
    isb

    /* Zero-initialised data, from the end of the image up to and including
     * the word at the end of bss. */
    ldr r1, =__bss_start
    ldr r2, =__bss_end
    mov r0, #0
1:  cmp r1, r2
    strls r0, [r1], #4
    bls 1b

    /* Vectors at the image base. */
    ldr r0, =_start
    mcr p15, 0, r0, c12, c0, 0

    /* The abort and undefined-instruction stubs build their frames on a
     * stack of their own at the bottom of the stack area. */
    ldr r1, =__exception_stack_top
    msr cpsr_c, #(MODE_ABT | PSR_IF)
    mov sp, r1
    msr cpsr_c, #(MODE_UND | PSR_IF)
    mov sp, r1
    msr cpsr_c, #(MODE_SVC | PSR_IF)

    ldr sp, =__stack_top
    mov fp, #0
    mov r0, #0
    bl boot_c_entry
2:  b 2b

/* Builds the ExceptionFrame on the current (abort or undefined) stack:
 * cpsr of the interrupted code, r0-r12, its sp and lr, the return address.
 * Leaves the frame address in r4 and the return address in r5. */
    .macro build_frame
    sub sp, sp, #68
    stmib sp, {r0-r12}
    mrs r0, spsr
    str r0, [sp]
    str lr, [sp, #64]
    mov r4, sp
    mov r5, lr
    /* The interrupted mode's sp and lr: user mode is read through system. */
    and r1, r0, #0x1F
    cmp r1, #0x10
    moveq r1, #MODE_SYS
    orr r1, r1, #PSR_IF
    mrs r2, cpsr
    msr cpsr_c, r1
    mov r6, sp
    mov r7, lr
    msr cpsr_c, r2
    str r6, [r4, #56]
    str r7, [r4, #60]
    .endm

undef_stub:
    build_frame
    ldr r0, [r4, #4]            /* interrupted r0 */
    ldr r1, [r5, #-4]           /* the undefined instruction */
    lsr r1, r1, #8
    ldr r2, =0xFFFF
    and r1, r1, r2
    mov r2, r4
    bl Undef_Handler
    bl soc_reset

prefetch_abort_stub:
    build_frame
    sub r1, r5, #4
    ldr r0, [r1]
    mrc p15, 0, r2, c5, c0, 1   /* instruction fault status */
    mov r3, r4
    bl Prefetch_Abort_Handler
    bl soc_reset

data_abort_stub:
    build_frame
    sub r1, r5, #8
    ldr r0, [r1]
    mrc p15, 0, r2, c5, c0, 0   /* data fault status */
    mov r3, r4
    bl Data_Abort_Handler
    bl soc_reset

/* cp15_mrc_op(): reads the coprocessor-15 register its MRC names. The MRC
 * word is rewritten in place by cp15_read, so it lies in writable memory. */
    .section .ramcode, "awx"
    .global cp15_mrc_op
    .type cp15_mrc_op, %function
cp15_mrc_op:
    mrc p15, 1, r0, c0, c0, 1   /* CLIDR as stored */
    bx lr
    .size cp15_mrc_op, . - cp15_mrc_op

    .section .text.kernel_call, "ax"
/* kernel_call(entry, dtb); kept by the link script for the hand-over. */
    .global kernel_call
kernel_call:
    push {r0-r12, lr}
    mov r3, r0
    mov r2, r1
    mov r0, #0
    ldr r1, =0x08010000
    blx r3
    pop {r0-r12, pc}
    .ltorg
