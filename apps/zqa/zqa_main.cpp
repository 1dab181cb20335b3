// zq_agent: the agent host.
#include <wx/app.h>

#include "zqa_app.h"

int main(int argc, char **argv)
{
    ZqaSetRawArgs(argc, argv);
    return wxEntry(argc, argv);
}
