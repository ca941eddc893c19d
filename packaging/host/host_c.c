/* A C host built against an installed TR750ViaDev through its C face: one command to the
 * terminal on the USB disk named by DEVLINK_UMS_DRIVES. Also built as C++, since the header
 * must serve both. Prints the library's version and the exchange's result. */
#include <stdio.h>
#include <tr750viadev.h>

int main(void) {
    dx_device* device = dx_create(NULL);
    int32_t connect;
    int32_t command;
    uint16_t status = 0;
    uint32_t value = 0;
    if (device == NULL) {
        return 1;
    }
    printf("library %s\n", dx_version());
    connect = dx_connect_ums(device, 1);
    command = dx_send_command(device, 1, 129, 0, &status, &value, 0);
    dx_destroy(device);
    printf("connect %s command %s status %u\n", dx_result_name(connect), dx_result_name(command),
           (unsigned)status);
    return connect == DX_RESULT_OK && command == DX_RESULT_OK ? 0 : 1;
}
