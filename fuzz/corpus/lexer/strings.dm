"a[b[1]]c" {"x"y"} @{"q"} @(END)raw
END 'i.dmi'
