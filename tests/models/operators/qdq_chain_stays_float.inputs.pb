qdq_chain_stays_float*[
BxJPe7>@Û™9@¯Ñò?Y¹1¿f©È=4@Þao¿·.@7S?NÀ­‹ª>û>ÙÀÁ°?°é<Àäñá¿m6>M:ë¿teð¿pj©¿