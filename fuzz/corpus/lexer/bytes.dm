a \
  b $ ÿ café "Ã©"
