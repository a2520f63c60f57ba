// The launcher stub, the run-mode module (runner/) and the application manifest that
// every onefile-pack carries, so that the builder is one file to hand to someone.
// ONEFILE_STUB_FILE, ONEFILE_RUNNER_FILE and ONEFILE_MANIFEST_FILE are the paths, as
// quoted strings, given by the build.
#if defined(_WIN32)
        .section .rdata,"dr"
#else
        .section .rodata
#endif
        .balign 16
        .globl onefile_builtin_stub
onefile_builtin_stub:
        .incbin ONEFILE_STUB_FILE
onefile_builtin_stub_end:
        .balign 16
        .globl onefile_builtin_manifest
onefile_builtin_manifest:
        .incbin ONEFILE_MANIFEST_FILE
onefile_builtin_manifest_end:
        .balign 16
        .globl onefile_builtin_runner
onefile_builtin_runner:
        .incbin ONEFILE_RUNNER_FILE
onefile_builtin_runner_end:
        .balign 8
        .globl onefile_builtin_stub_size
onefile_builtin_stub_size:
        .quad onefile_builtin_stub_end - onefile_builtin_stub
        .globl onefile_builtin_manifest_size
onefile_builtin_manifest_size:
        .quad onefile_builtin_manifest_end - onefile_builtin_manifest
        .globl onefile_builtin_runner_size
onefile_builtin_runner_size:
        .quad onefile_builtin_runner_end - onefile_builtin_runner
#if !defined(_WIN32)
        .section .note.GNU-stack,"",@progbits
#endif
