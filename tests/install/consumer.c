/* A C program built against the installed driver library through pkg-config:
 * lists the cards and writes and reads back one register. */
#include <cardlnk.h>

#include <errno.h>
#include <stdio.h>

int main(void)
{
    const int32_t count = GetNumCards();
    for (int32_t card = 0; card < count; ++card) {
        char name[260] = {0};
        int32_t size = (int32_t)sizeof name;
        uint32_t id = 0;
        if (QueryCardInfo(card, &id, NULL, &size, name))
            printf("card %d: %08X %s\n", (int)card, (unsigned)id, name);
        else
            printf("card %d: error %d\n", (int)card, errno);
    }
    if (count < 1 || RelOutPortB(0, 4, 0x5A) == PortErrorWord || RelInPortB(0, 4) != 0x5A) {
        fprintf(stderr, "register 4 of card 0 did not read back\n");
        return 1;
    }
    return 0;
}
