0x1F 010 08 1.#INF 1.#IND 3000000001 1_000 0X1 a:b a: b x ? y : z
