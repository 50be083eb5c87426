// PARTAT N|- PROGRAM.EXE [arguments]: runs PROGRAM.EXE with DOS's answer to
// "get device parameters" (INT 21h 440Dh, CX = 0860h or 4860h) changed so
// that the drive's hidden sectors are N (decimal), as if its partition started there,
// and the call succeeds; with "-" the answer is left as DOS gives it. Then
// writes what DOS itself answered on a line of its own:
//   [device parameters: asked K, carry C, hidden sectors H]
// and ends with the child's exit status. Built with the DOS build's runtime.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "run_child.h"

extern "C" {
void partat_install();
void partat_remove();
// Read by partat_install; filled by partat_remove with the last answer.
uint32_t partat_value;
uint8_t partat_inject;
uint16_t partat_asked;
uint8_t partat_carry;
uint32_t partat_hidden;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        printf("usage: PARTAT N|- PROGRAM.EXE [arguments]\n");
        return 255;
    }
    partat_inject = strcmp(argv[1], "-") != 0;
    partat_value = 0;
    for (const char* p = argv[1]; *p >= '0' && *p <= '9'; ++p) partat_value = partat_value * 10 + uint32_t(*p - '0');
    int status = run_child_from("PARTAT", 2, argc, argv, partat_install, partat_remove);
    printf("[device parameters: asked %u, carry %u, hidden sectors %lu]\n", unsigned(partat_asked),
           unsigned(partat_carry), (unsigned long)partat_hidden);
    return status;
}
