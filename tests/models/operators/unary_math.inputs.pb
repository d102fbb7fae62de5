
unary_math*CBxJ8ž³D?oq<?-ˆ¾bö»>\—¼+AÕ¾N’¾q@b?î9š¾­>sX?“æÄ¾¸D?¶;¿