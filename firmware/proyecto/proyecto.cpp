// The scale's application: set-up of the board and the main loop.

int main()
{
  // The application fills this in, module by module; until then the scale idles here.
  for (;;) {
  }
}
