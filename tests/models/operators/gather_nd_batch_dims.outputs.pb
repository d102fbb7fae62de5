gather_nd_batch_dims*MByJ@®?
ß*?v?y?cÏz?g±„>È™ë>Oü>8Œ¾§4…>#×r¿›Bl¿È’½§4…>#×r¿›Bl¿È’½