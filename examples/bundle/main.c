/* Classifies 8x8 grey PNG images of digits with the bundle of the digit
 * classifier (examples/digits), written with the static bundle API: the
 * weights are compiled in from digits.weights.txt, the three memory areas
 * are arrays of this program, and the header gives their sizes and the
 * offsets of the input and the output. It prints one line per image, as
 * kestrel does with -topk=1. The repository's README shows how to write the
 * bundle and build this program. */

#include "digits.h"

#include <png.h>
#include <stdio.h>
#include <string.h>

TARQ_MEM_ALIGN(DIGITS_MEM_ALIGN)
static uint8_t constantWeight[DIGITS_CONSTANT_MEM_SIZE] = {
#include "digits.weights.txt"
};
TARQ_MEM_ALIGN(DIGITS_MEM_ALIGN)
static uint8_t mutableWeight[DIGITS_MUTABLE_MEM_SIZE];
TARQ_MEM_ALIGN(DIGITS_MEM_ALIGN)
static uint8_t activations[DIGITS_ACTIVATIONS_MEM_SIZE];

enum { side = 8, numDigits = 10 };

/* Reads the grey PNG at path into the network input, each byte divided by
 * 255; 0 on success. */
static int readImage(const char *path, float *input) {
  png_image image;
  unsigned char pixels[side * side];
  int i;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) {
    fprintf(stderr, "%s: %s\n", path, image.message);
    return 1;
  }
  if (image.width != side || image.height != side) {
    fprintf(stderr, "%s: the image is not %dx%d\n", path, side, side);
    png_image_free(&image);
    return 1;
  }
  image.format = PNG_FORMAT_GRAY;
  if (!png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
    fprintf(stderr, "%s: %s\n", path, image.message);
    return 1;
  }
  for (i = 0; i < side * side; ++i) {
    input[i] = pixels[i] / 255.0f;
  }
  return 0;
}

int main(int argc, char **argv) {
  float *input = (float *)TARQ_GET_ADDR(mutableWeight, DIGITS_input);
  const float *output = (const float *)TARQ_GET_ADDR(mutableWeight,
                                                     DIGITS_output);
  int arg;
  if (argc < 2) {
    fprintf(stderr, "usage: %s image.png...\n", argv[0]);
    return 1;
  }
  for (arg = 1; arg < argc; ++arg) {
    int best = 0;
    int digit;
    int status;
    if (readImage(argv[arg], input)) {
      return 1;
    }
    status = digits(constantWeight, mutableWeight, activations);
    if (status != TARQ_SUCCESS) {
      fprintf(stderr, "%s: the network failed with code %d\n", argv[arg],
              status);
      return 1;
    }
    for (digit = 1; digit < numDigits; ++digit) {
      if (output[digit] > output[best]) {
        best = digit;
      }
    }
    printf(" File: %s\tLabel-K1: %d (probability: %.4f)\n", argv[arg], best,
           output[best]);
  }
  return 0;
}
