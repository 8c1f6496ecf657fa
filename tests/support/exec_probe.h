#pragma once
// Whether this process can start a program built for its own machine, as the
// product does when it runs a helper. Under a user-mode emulator (the cross
// build's tests run under qemu-arm) it cannot unless the host registered a
// binfmt_misc handler for that machine: the emulator hands an exec to the host
// kernel, which refuses the foreign executable with ENOEXEC.
bool starts_own_machine_programs();
