/*
 * Points a DataStruct at a caller's buffer with nothing used yet; a null buffer forces size 0.
 */
#include <vekcsock/datastruct.h>

extern "C" void DataStructInitPointer(DataStruct *d, void *buffer, size_t size) {
    if (!d)
        return;
    d->data = static_cast<unsigned char *>(buffer);
    d->size = buffer ? size : 0;
    d->len = 0;
    d->wanted = 0;
}
