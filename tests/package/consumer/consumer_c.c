/* The C client from C, built with pkg-config's zarvo-client alone. */
#include <zv_client.h>

#include <stdio.h>

int main(void)
{
  if (zv_checktarget(0) != 0 || zv_verifytarget(ZV_NTARGETS) != 1)
    return 1;
  puts("consumer_c: ok");
  return 0;
}
