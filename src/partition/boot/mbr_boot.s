# SPDX-License-Identifier: Apache-2.0
# Master boot record bootstrap: the 440 bytes of code at the start of the
# boot record that the volume flows write. The firmware loads the boot record
# at 0x7C00 and jumps to it with the boot drive in DL. The code moves itself
# to 0x0600, finds the active entry of the four-entry partition table at
# offset 446, loads that partition's first sector to 0x7C00 (LBA extensions
# when the firmware has them, else CHS from the entry; five attempts with a
# disk reset between them) and jumps to it with DL the drive and DS:SI the
# entry. With no active entry it hands over to the firmware (int 0x18).
#
# Assemble: as --32 -o mbr_boot.o mbr_boot.s && objcopy -O binary -j .text mbr_boot.o mbr_boot.bin
# mbr_boot.inc beside it holds these bytes; the boot-code test rebuilds and compares them.
# Every address is computed from label differences, so the object has no relocations.

        .code16
        .text
        .set    BASE, 0x0600            # where the code runs after the move
        .set    LOAD, 0x7C00            # where the firmware put it, and where the boot sector goes
        .set    TABLE, BASE + 446       # the partition table after the move
        .set    ATTEMPTS, 5

start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $LOAD, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld
        movw    $LOAD, %si
        movw    $BASE, %di
        movw    $256, %cx
        rep movsw
        ljmp    $0, $(BASE + moved - start)

moved:
        movw    $TABLE, %si
        movw    $4, %cx
        xorw    %bp, %bp                # the active entry, none yet
scan:
        movb    (%si), %al
        cmpb    $0x80, %al
        je      active
        testb   %al, %al
        jnz     invalid                 # a boot indicator must be 0x00 or 0x80
next:
        addw    $16, %si
        loop    scan
        testw   %bp, %bp
        jnz     load
        int     $0x18                   # nothing to boot here
        jmp     halt
active:
        testw   %bp, %bp
        jnz     invalid                 # two active entries
        movw    %si, %bp
        jmp     next

load:
        movw    $ATTEMPTS, %di
attempt:
        movb    $0x41, %ah              # LBA extensions present?
        movw    $0x55AA, %bx
        int     $0x13
        jc      chs
        cmpw    $0xAA55, %bx
        jne     chs
        testb   $1, %cl
        jz      chs
        pushl   $0                      # disk address packet: LBA bits 32-63,
        pushl   8(%bp)                  # LBA bits 0-31 from the entry,
        pushw   $0                      # buffer segment,
        pushw   $LOAD                   # buffer offset,
        pushw   $1                      # one sector,
        pushw   $16                     # packet size
        movw    %sp, %si
        movb    $0x42, %ah
        int     $0x13
        popl    %eax                    # pops leave the carry as the read set it
        popl    %eax
        popl    %eax
        popl    %eax
        jnc     loaded
        jmp     failed
chs:
        movw    $0x0201, %ax            # read one sector
        movb    1(%bp), %dh             # head
        movw    2(%bp), %cx             # sector and cylinder
        movw    $LOAD, %bx
        int     $0x13
        jnc     loaded
failed:
        xorb    %ah, %ah                # reset the disk, then try again
        int     $0x13
        decw    %di
        jnz     attempt
        movw    $(BASE + error_loading - start), %si
        jmp     fatal

loaded:
        cmpw    $0xAA55, LOAD + 510
        jne     missing
        movw    %bp, %si
        ljmp    $0, $LOAD

invalid:
        movw    $(BASE + invalid_table - start), %si
        jmp     fatal
missing:
        movw    $(BASE + missing_system - start), %si
fatal:
        lodsb
        testb   %al, %al
        jz      halt
        movw    $0x0007, %bx
        movb    $0x0E, %ah              # teletype output
        int     $0x10
        jmp     fatal
halt:
        hlt
        jmp     halt

invalid_table:
        .asciz  "Invalid partition table"
error_loading:
        .asciz  "Error loading operating system"
missing_system:
        .asciz  "Missing operating system"

        .org    440, 0
